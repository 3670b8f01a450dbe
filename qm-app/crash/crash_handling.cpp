#include "qm-app/crash/crash_handling.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "qm-app/crash/crash_dump.hpp"
#include "qm-app/crash/crash_text.hpp"
#include "qm-app/support/rfc3339.hpp"
#include "qm-app/support/version.hpp"
#include "qm-core/fatal.hpp"
#include "qm-core/log.hpp"
#include "qm-core/thread.hpp"

namespace qm_app {
namespace {

// The writer keeps its working memory on the heap; its own frames are small.
constexpr std::size_t crash_writer_stack = 1024 * 1024;

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

CrashDumpState g_state;
// Set once by install_crash_handling, read by the hook afterwards.
std::filesystem::path g_crashes;
qm_core::FailureHook g_previous_hook;
std::once_flag g_installed;

void panic_hook(const qm_core::Failure& failure) noexcept {
  record_failure(g_state, g_crashes, failure);
  if (g_previous_hook) {
    g_previous_hook(failure);
  } else {
    // The runtime's own report on standard error, message included.
    const auto thread = crash_thread_name(qm_core::current_thread_name(), failure.thread);
    try {
      const std::string description = failure_description(failure);
      std::fprintf(stderr, "thread '%.*s' %s\n", static_cast<int>(thread.size()), thread.data(), description.c_str());
    } catch (...) {
    }
  }
}

// Asks for the fault's dump, then lets the signal's default action end the process.
void crash_exception_filter(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // The abort that ends qm_core::fatal closes a failure the hook has recorded; it is no fault of its own,
  // but a dump another thread's failure is having written must still be finished first.
  if (signal == SIGABRT && qm_core::ending_by_fatal())
    await_dump_in_progress(g_state);
  else
    request_fault_dump(g_state, info, static_cast<const ucontext_t*>(context));
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Pending until this handler returns, then the default action runs; a fault that returned alone
  // would run its instruction again, a trap or a sent signal would not.
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
  errno = saved_errno;
}

void install_fault_handlers() {
  for (int signal : fault_signals) {
    struct sigaction action {};
    action.sa_sigaction = crash_exception_filter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

void install(const std::filesystem::path& crashes) {
  qm_core::mark_main_thread();
  qm_core::ensure_signal_stack();
  g_crashes = crashes;
  g_previous_hook = qm_core::set_failure_hook(panic_hook);

  const std::time_t now = std::time(nullptr);
  const auto start = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  if (!prepare_crash_dumps(g_state, crashes, start, ::getpid())) return;
  auto writer = qm_core::start_detached_thread("qm-crash-dump", crash_writer_stack, [] { crash_dump_writer(g_state); });
  if (!writer) {
    // Nobody would answer: the failure hook must not wait for a dump.
    close_crash_dumps(g_state);
    return;
  }
  install_fault_handlers();
}

}  // namespace

void record_failure(CrashDumpState& state, const std::filesystem::path& crashes, const qm_core::Failure& failure) {
  const auto thread = crash_thread_name(qm_core::current_thread_name(), failure.thread);
  try {
    const std::string backtrace = capture_backtrace();
    const std::string description = failure_description(failure);
    const std::string text = format_crash_text(version_text, now_rfc3339(), thread, description, backtrace);
    qm_core::log::error("Quellmark::logging", "panic on thread '{}': {}", thread, description);
    write_crash_text(crashes, now_unix_millis(), text);
  } catch (...) {
    // Out of memory while reporting: the dump below still records the failure.
  }
  qm_core::log::flush();
  request_failure_dump(state);
}

void install_crash_handling(const std::filesystem::path& crashes) {
  std::call_once(g_installed, [&] { install(crashes); });
}

}  // namespace qm_app
