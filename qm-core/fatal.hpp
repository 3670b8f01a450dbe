#pragma once
// The failure path. A "fatal" condition ends the calling thread's work for good: it goes to one
// process-wide failure hook (the application installs one that writes a crash report) and then the
// process aborts. Thread bodies run inside `guarded`, so an escaping exception reaches the same hook
// instead of std::terminate.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qm_core {

// Receives the failure text and the name of the thread it happened on. Must not throw.
using FailureHook = std::function<void(std::string_view message, std::string_view thread)>;

// Installs the hook (null: the default, which logs at Error level). Returns the previous one.
FailureHook set_failure_hook(FailureHook hook);

// Reports a failure through the hook without ending anything.
void report_failure(std::string_view message, std::string_view thread = {});

// Reports a failure through the hook, flushes the log and aborts the process.
[[noreturn]] void fatal(std::string_view message, std::string_view thread = {});

// Runs a thread body; an exception that escapes it is reported as a failure and ends the process.
template <class F>
void guarded(std::string_view thread, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    fatal(e.what(), thread);
  } catch (...) {
    fatal("unknown exception", thread);
  }
}

}  // namespace qm_core
