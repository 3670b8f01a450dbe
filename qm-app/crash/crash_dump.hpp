#pragma once
// The hand-off between the threads that ask for a minidump (the failure hook, the fault handler) and
// the thread that writes it ("qm-crash-dump"). A request travels as a sequence number through a pipe;
// the writer answers each attempt with the same number on a second pipe, so a requester that gave up
// waiting never mistakes an old answer for its own. One hand-off runs at a time (`busy`); the writer
// clears it after every attempt.
//
// Everything a requester does is async-signal-safe.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <signal.h>
#include <ucontext.h>

namespace qm_app {

inline constexpr std::size_t crash_path_capacity = 4096;

// How long a requester waits for the writer.
inline constexpr std::chrono::milliseconds crash_dump_wait{60000};

struct CrashDumpState {
  // Set once by `prepare_crash_dumps`, never changed after.
  char dump_path[crash_path_capacity] = {};        // "crash-{start}-{pid}.dmp"
  char panic_dump_path[crash_path_capacity] = {};  // "crash-{start}-{pid}-panic.dmp"
  int request_read = -1, request_write = -1;       // requests: sequence numbers
  int done_read = -1, done_write = -1;             // answers: the sequence number of each attempt
  std::chrono::milliseconds wait_limit = crash_dump_wait;

  std::atomic<bool> set_up{false};
  std::atomic<pid_t> writer_thread_id{0};
  std::atomic<bool> busy{false};
  // Copies of the requester's fault and registers: the writer may still be reading them after a
  // requester that gave up has gone on. Written only by the holder of `busy`.
  siginfo_t fault_copy{};
  ucontext_t context_copy{};
  std::atomic<bool> has_fault{false};
  std::atomic<bool> has_context{false};
  std::atomic<pid_t> thread_id{0};
  std::atomic<bool> from_hook{false};
  std::atomic<bool> succeeded{false};
  std::atomic<bool> first_failure_done{false};
  // Set once the first failure's request has ended (written, failed, timed out or not asked for).
  std::atomic<bool> failure_dump_settled{false};
  std::atomic<std::uint64_t> last_sequence{0};
};

// The two dump paths for a run that started at `start_seconds` (since 1970) with process id `pid`.
std::filesystem::path crash_dump_path(const std::filesystem::path& crashes, std::uint64_t start_seconds, pid_t pid,
                                      bool panic);

// Fills the once-set fields (paths and pipes). False, with nothing set up, when a path does not fit or
// a pipe cannot be made; a state that is already set up is left alone (false).
bool prepare_crash_dumps(CrashDumpState& state, const std::filesystem::path& crashes, std::uint64_t start_seconds,
                         pid_t pid);

// The writer's body: one attempt per request until the request pipe is closed (never, in the program).
// The file is written as "<path>.tmp" with mode 0600 and renamed when complete; a failed attempt leaves
// nothing.
void crash_dump_writer(CrashDumpState& state);

// The failure hook's request, for the first failure of the run only: true when this call asked for the
// panic dump and it was written.
bool request_failure_dump(CrashDumpState& state) noexcept;

// The fault handler's request for the dump of a signal. When another dump is under way it waits for that
// one to finish instead (no dump of its own). True when this call's dump was written.
bool request_fault_dump(CrashDumpState& state, const siginfo_t* fault, const ucontext_t* context) noexcept;

// Waits (at most the wait limit) while a dump is being written or the run's first failure is still
// asking for its own, so a thread that ends the process does not cut it off. Not on the writer thread.
void await_dump_in_progress(CrashDumpState& state) noexcept;

// Takes the hand-off down: nothing more is asked for, and a running writer ends.
void close_crash_dumps(CrashDumpState& state);

}  // namespace qm_app
