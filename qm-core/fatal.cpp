/*
 * Keeps one process-wide failure hook behind a mutex and sends each failure to it, or to a default
 * that logs. fatal also marks the thread, writes to stderr, flushes the log and aborts.
 */
#include "qm-core/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "qm-core/log.hpp"

namespace qm_core {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Function-local statics are built on first call, so they exist whenever any caller reaches them.
FailureHook& hook_slot() {
  static FailureHook h;
  return h;
}

thread_local bool t_ending_by_fatal = false;

void default_hook(const Failure& failure) {
  if (failure.thread.empty())
    log::error("Quellmark::failure", "{}", failure.message);
  else
    log::error("Quellmark::failure", "thread '{}' failed: {}", failure.thread, failure.message);
}

}  // namespace

FailureHook set_failure_hook(FailureHook hook) {
  std::lock_guard lock(hook_mutex());
  // The swap leaves the previous hook in the parameter, and that is what is returned.
  hook_slot().swap(hook);
  return hook;
}

void report_failure(std::string_view message, std::string_view thread, std::source_location where) {
  FailureHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // The hook is copied under the lock and called outside it, so a hook that itself reports or
    // installs a hook does not block on the mutex.
    hook = hook_slot();
  }
  const Failure failure{message, thread, where};
  if (hook)
    hook(failure);
  else
    default_hook(failure);
}

bool ending_by_fatal() noexcept { return t_ending_by_fatal; }

void fatal(std::string_view message, std::string_view thread, std::source_location where) {
  // Set first, so that ending_by_fatal is already true by the time the abort below is handled.
  t_ending_by_fatal = true;
  // The message reaches stderr before the hook runs.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  report_failure(message, thread, where);
  log::flush();
  std::abort();
}

}  // namespace qm_core
