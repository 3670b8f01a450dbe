#pragma once
// Crash evidence for a run, kept in the data folder's "crashes":
//  - every internal failure of any thread (qm_core::fatal, report_failure, an exception escaping a
//    thread body) writes a crash text "panic-{ms}.txt" and logs "panic on thread '{}': {}" at Error
//    with target `Quellmark::logging`;
//  - the first failure of the run also asks for the minidump "crash-{start}-{pid}-panic.dmp";
//  - a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT or SIGTRAP, on any thread) asks for
//    "crash-{start}-{pid}.dmp" and then lets the signal's default action end the process. An abort
//    that ends `qm_core::fatal` is not dumped a second time.
// The minidumps are written by the thread "qm-crash-dump", never by the thread that failed.
#include <filesystem>

#include "qm-core/fatal.hpp"

namespace qm_app {

struct CrashDumpState;

// Start-up creates "logs" and "crashes", prunes the crash files (`prune_crash_dumps(crashes_dir())`,
// crash_files.hpp), installs the logger and then calls this.
//
// Sets all of the above up for the rest of the process. Call once, on the main thread, after the
// logger is installed and `crashes` has been created (it is not created here): it installs the failure
// hook (chaining the one installed before), records the calling thread as the main thread and gives it
// an alternate signal stack, starts "qm-crash-dump" and, only when that thread runs, installs the fault
// handlers. A second call does nothing. Nothing is reported: when the dump hand-off cannot be set up the
// program goes on with crash texts and log lines only.
void install_crash_handling(const std::filesystem::path& crashes);

// The failure hook's own work, on the failing thread, with the hand-off and the folder given: the crash
// text, the log line, a log flush, and the panic dump if this is the state's first failure.
void record_failure(CrashDumpState& state, const std::filesystem::path& crashes, const qm_core::Failure& failure);

}  // namespace qm_app
