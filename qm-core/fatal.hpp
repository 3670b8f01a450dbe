#pragma once
// The failure path. A "fatal" condition ends the calling thread's work for good: it goes to one
// process-wide failure hook (the application installs one that writes a crash report) and then the
// process aborts. Thread bodies run inside `guarded`, so an escaping exception reaches the same hook
// instead of std::terminate.
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace qm_core {

// One internal failure as the hook receives it.
struct Failure {
  std::string_view message;  // empty when the failure carries no text
  std::string_view thread;   // the thread name the reporter gave, or empty
  std::source_location location;
};

// Receives every failure, on the failing thread. Must not throw.
using FailureHook = std::function<void(const Failure& failure)>;

// Installs the hook (null: the default, which logs at Error level). Returns the previous one.
FailureHook set_failure_hook(FailureHook hook);

// Reports a failure through the hook without ending anything.
void report_failure(std::string_view message, std::string_view thread = {},
                    std::source_location where = std::source_location::current());

// Reports a failure through the hook, flushes the log and aborts the process.
[[noreturn]] void fatal(std::string_view message, std::string_view thread = {},
                        std::source_location where = std::source_location::current());

// True on a thread that has entered `fatal`: the abort that follows is the end of a failure that was
// already reported, not a fault of its own.
bool ending_by_fatal() noexcept;

// Runs one piece of work whose failure ends only that work: an exception that escapes it is reported
// as a failure and the caller goes on. False when it failed so.
template <class F>
bool report_if_thrown(F&& body, std::string_view thread = {},
                      std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const std::exception& e) {
    report_failure(e.what(), thread, where);
  } catch (...) {
    report_failure("unknown exception", thread, where);
  }
  return false;
}

// Runs a thread body; an exception that escapes it is reported as a failure and ends the process.
template <class F>
void guarded(std::string_view thread, F&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    fatal(e.what(), thread, where);
  } catch (...) {
    fatal("unknown exception", thread, where);
  }
}

}  // namespace qm_core
