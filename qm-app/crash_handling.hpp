#pragma once
// Crash evidence for a run, kept in the data folder's "crashes":
//  - every internal failure of any thread (qm_core::fatal, report_failure, an exception escaping a
//    thread body) writes a crash text "panic-{ms}.txt" and logs "panic on thread '{}': {}" at Error
//    with target `Quellmark::logging`;
//  - the first failure of the run also asks for the minidump "crash-{start}-{pid}-panic.dmp";
//  - a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP that nothing else handles) asks for
//    "crash-{start}-{pid}.dmp" and then lets the signal's default action end the process. An abort
//    that ends `qm_core::fatal` is not dumped a second time.
// The minidumps are written by the thread "qm-crash-dump", never by the thread that failed.
#include <filesystem>

namespace qm_app {

// Sets all of the above up for the rest of the process. Call once, on the main thread, after the
// logger is installed and `crashes` has been created (it is not created here): it installs the failure
// hook (chaining the one installed before), records the calling thread as the main thread and gives it
// an alternate signal stack, starts "qm-crash-dump" and, only when that thread runs, installs the fault
// handlers. A second call does nothing. Nothing is reported: when the dump hand-off cannot be set up the
// program goes on with crash texts and log lines only.
void install_crash_handling(const std::filesystem::path& crashes);

}  // namespace qm_app
