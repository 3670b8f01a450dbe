/*
 * Carries out the hand-off of minidump requests to a dedicated writer thread.
 * `prepare_crash_dumps` copies both dump paths into fixed buffers and opens two pipes; it must run
 * before the writer starts and before any request. A requester claims `busy` and copies its fault
 * and registers into the shared state. It then writes a sequence number on the request pipe and
 * polls the answer pipe until the wait limit. The writer blocks on the request pipe, writes one
 * file per request, records the result, clears `busy` and echoes the number back.
 * `close_crash_dumps` closes the requester-side ends, which ends the writer's read loop.
 */
#include "qm-app/crash/crash_dump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "qm-app/crash/minidump_writer.hpp"

namespace qm_app {
namespace {

// Compared with `writer_thread_id`, so the writer never asks for a dump and then waits on itself.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// An 8-byte pipe write is atomic under POSIX. A short write counts as failure, and a write
// interrupted by a signal is retried.
bool write_word(int fd, std::uint64_t value) {
  for (;;) {
    const ssize_t n = ::write(fd, &value, sizeof(value));
    if (n == sizeof(value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::int64_t monotonic_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Monotonic time, so a change to the wall clock does not move a deadline.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for the answer carrying `sequence`, dropping older ones; false after the time limit.
bool wait_for_answer(CrashDumpState& state, std::uint64_t sequence) {
  // The deadline is fixed once. Each pass computes what is left, so interruptions and stale
  // answers never extend the wait. With a limit of 60000 ms, a stale answer read after 100 ms
  // leaves about 59900 ms for the next poll.
  const std::int64_t deadline = monotonic_ms() + state.wait_limit.count();
  for (;;) {
    const std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct pollfd p {state.done_read, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    // An interrupted poll or a timeout loops back to the deadline check.
    if (ready <= 0) continue;
    std::uint64_t answer = 0;
    const ssize_t n = ::read(state.done_read, &answer, sizeof(answer));
    // An older number comes from a requester that gave up, and is dropped. A read of 0 means the
    // writer closed its end.
    if (n == sizeof(answer) && answer == sequence) return true;
    if (n == 0) return false;
  }
}

// One hand-off; the caller holds `busy`.
bool hand_off(CrashDumpState& state, const siginfo_t* fault, const ucontext_t* context, bool from_hook) {
  // Copies, not pointers, because the writer may still read them after this requester has given up
  // and returned.
  if (fault) state.fault_copy = *fault;
  state.has_fault.store(fault != nullptr);
  if (context) {
    std::memcpy(&state.context_copy, context, sizeof(ucontext_t));
    // `fpregs` points outside the context. The registers are copied into the copy's own storage
    // and the pointer is aimed there, so the copy stands alone.
    if (context->uc_mcontext.fpregs) {
      std::memcpy(&state.context_copy.__fpregs_mem, context->uc_mcontext.fpregs, sizeof(state.context_copy.__fpregs_mem));
      state.context_copy.uc_mcontext.fpregs = &state.context_copy.__fpregs_mem;
    }
  }
  state.has_context.store(context != nullptr);
  state.thread_id.store(current_tid());
  state.from_hook.store(from_hook);
  // Cleared before the request, so an earlier attempt's result is not read as this one's.
  state.succeeded.store(false);
  // The first sequence is 1, so 0 is never sent.
  const std::uint64_t sequence = state.last_sequence.fetch_add(1) + 1;
  if (!write_word(state.request_write, sequence)) {
    // The writer will never see this request, so `busy` is released here. Otherwise only the
    // writer clears it, even after this requester times out.
    state.busy.store(false);
    return false;
  }
  return wait_for_answer(state, sequence) && state.succeeded.load();
}

bool copy_path(char (&out)[crash_path_capacity], const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Room for the ".tmp" of the file being written.
  if (text.size() + 5 > crash_path_capacity) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

bool make_pipe(int& read_end, int& write_end, int write_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = fds[0];
  write_end = fds[1];
  // Extra flags go on the write end only. The read ends stay blocking.
  if (write_flags) ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | write_flags);
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Sets -1, so a second call on the same descriptor does nothing.
  fd = -1;
}

}  // namespace

std::filesystem::path crash_dump_path(const std::filesystem::path& crashes, std::uint64_t start_seconds, pid_t pid,
                                      bool panic) {
  // For example, start 12 and pid 345 give "crash-12-345.dmp", or "crash-12-345-panic.dmp" for a
  // panic.
  return crashes / fmt::format("crash-{}-{}{}.dmp", start_seconds, pid, panic ? "-panic" : "");
}

bool prepare_crash_dumps(CrashDumpState& state, const std::filesystem::path& crashes, std::uint64_t start_seconds,
                         pid_t pid) {
  // An already set-up state is left untouched.
  if (state.set_up.load()) return false;
  if (!copy_path(state.dump_path, crash_dump_path(crashes, start_seconds, pid, false)) ||
      !copy_path(state.panic_dump_path, crash_dump_path(crashes, start_seconds, pid, true)))
    return false;
  if (!make_pipe(state.request_read, state.request_write, 0)) return false;
  // The writer never blocks on an answer nobody reads any more.
  if (!make_pipe(state.done_read, state.done_write, O_NONBLOCK)) {
    close_fd(state.request_read);
    close_fd(state.request_write);
    return false;
  }
  // Stored last, so a thread that sees `set_up` also sees the paths and descriptors.
  state.set_up.store(true);
  return true;
}

void crash_dump_writer(CrashDumpState& state) {
  if (!state.set_up.load()) return;
  // Recorded before the first read, so requests made on this thread are refused.
  state.writer_thread_id.store(current_tid());
  MinidumpWriter writer;
  char temp[crash_path_capacity];
  for (;;) {
    std::uint64_t sequence = 0;
    const ssize_t n = ::read(state.request_read, &sequence, sizeof(sequence));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0, once every write end is closed, or any other error ends the loop.
    if (n != sizeof(sequence)) break;

    const char* path = state.from_hook.load() ? state.panic_dump_path : state.dump_path;
    const std::size_t len = std::strlen(path);
    std::memcpy(temp, path, len);
    std::memcpy(temp + len, ".tmp", 5);
    ::unlink(temp);
    bool ok = false;
    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const DumpRequest request{state.thread_id.load(), state.has_context.load() ? &state.context_copy : nullptr,
                                state.has_fault.load() ? &state.fault_copy : nullptr};
      ok = writer.write(fd, request);
      // A failed close also fails the attempt, and the rename happens only for a file written and
      // closed without error.
      ok = (::close(fd) == 0) && ok;
      ok = ok && ::rename(temp, path) == 0;
      if (!ok) ::unlink(temp);
    }
    // The result is stored before `busy` is cleared and before the answer, so a requester that
    // reads its own number sees this attempt's result.
    state.succeeded.store(ok);
    state.busy.store(false);
    write_word(state.done_write, sequence);
  }
  // Closes only the writer's ends. The requester-side ends belong to `close_crash_dumps`.
  close_fd(state.request_read);
  close_fd(state.done_write);
}

bool request_failure_dump(CrashDumpState& state) noexcept {
  // Only the first call of the run gets past this, whatever its outcome.
  if (state.first_failure_done.exchange(true)) return false;
  bool written = false;
  if (state.set_up.load() && state.writer_thread_id.load() != current_tid() && !state.busy.exchange(true)) {
    ucontext_t context;
    ::getcontext(&context);
    written = hand_off(state, nullptr, &context, true);
  }
  // Set on every path, so `await_dump_in_progress` stops waiting for this failure even when no
  // dump was asked for.
  state.failure_dump_settled.store(true);
  return written;
}

void await_dump_in_progress(CrashDumpState& state) noexcept {
  // On the writer thread this would wait on itself, so it returns at once.
  if (!state.set_up.load() || state.writer_thread_id.load() == current_tid()) return;
  auto under_way = [&] {
    return state.busy.load() || (state.first_failure_done.load() && !state.failure_dump_settled.load());
  };
  const std::int64_t deadline = monotonic_ms() + state.wait_limit.count();
  // Polls every 5 ms until nothing is under way or the wait limit passes.
  while (under_way() && monotonic_ms() < deadline) {
    struct timespec pause {0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

bool request_fault_dump(CrashDumpState& state, const siginfo_t* fault, const ucontext_t* context) noexcept {
  if (!state.set_up.load() || state.writer_thread_id.load() == current_tid()) return false;
  if (state.busy.exchange(true)) {
    // Let the dump under way finish before this fault ends the process.
    await_dump_in_progress(state);
    return false;
  }
  return hand_off(state, fault, context, false);
}

void close_crash_dumps(CrashDumpState& state) {
  state.set_up.store(false);
  // `set_up` is cleared first so no new request starts. Closing the request write end makes the
  // writer's read return 0.
  close_fd(state.request_write);
  close_fd(state.done_read);
}

}  // namespace qm_app
