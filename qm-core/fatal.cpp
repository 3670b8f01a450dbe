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

FailureHook& hook_slot() {
  static FailureHook h;
  return h;
}

void default_hook(std::string_view message, std::string_view thread) {
  if (thread.empty())
    log::error("Quellmark::failure", "{}", message);
  else
    log::error("Quellmark::failure", "thread '{}' failed: {}", thread, message);
}

}  // namespace

FailureHook set_failure_hook(FailureHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot().swap(hook);
  return hook;
}

void report_failure(std::string_view message, std::string_view thread) {
  FailureHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook)
    hook(message, thread);
  else
    default_hook(message, thread);
}

void fatal(std::string_view message, std::string_view thread) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  report_failure(message, thread);
  log::flush();
  std::abort();
}

}  // namespace qm_core
