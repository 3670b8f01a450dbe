/*
 * Starts named worker threads and keeps each thread's name where it can be looked up later. Every
 * started thread, whether a joinable std::thread or a detached pthread, first runs run_started.
 * That function stores the name in thread-local fixed storage and in the kernel's 15-byte copy,
 * installs an alternate signal stack, and then runs the body through guarded. current_thread_name
 * returns the stored name, or "main" for the thread recorded by mark_main_thread, or else an empty
 * view. A failed start returns an error naming the thread and the reason.
 */
#include "qm-core/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "qm-core/fatal.hpp"

namespace qm_core {
namespace {

// Thread names live in fixed storage so the crash path can read them without allocating.
constexpr std::size_t kNameCapacity = 64;
// Holds up to 63 bytes plus a terminator; longer names are cut.
thread_local std::array<char, kNameCapacity> t_name{};
thread_local std::size_t t_name_len = 0;
// g_main_known is stored after g_main_thread with release order, so a reader that sees it true
// under acquire also sees the stored thread id.
std::atomic<pthread_t> g_main_thread{};
std::atomic<bool> g_main_known{false};

void set_name(std::string_view name) noexcept {
  // For example, a 70-byte name keeps 63 bytes here and 15 in the kernel copy below.
  t_name_len = std::min(name.size(), kNameCapacity - 1);
  std::memcpy(t_name.data(), name.data(), t_name_len);
  t_name[t_name_len] = '\0';
  // The kernel keeps at most 15 bytes of a thread's name.
  std::array<char, 16> short_name{};
  // short_name starts zeroed, so copying at most 15 bytes always leaves a terminator.
  std::memcpy(short_name.data(), name.data(), std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), short_name.data());
}

// Large enough for the crash handler's own frames on top of whatever the fault left.
constexpr std::size_t kSignalStackSize = 64 * 1024;

// Owns the alternate stack that this code allocated for the thread. At thread exit it disables the
// alternate stack before freeing it, so the thread never points at freed memory.
struct SignalStack {
  void* memory = nullptr;
  ~SignalStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }
};
thread_local SignalStack t_signal_stack;

}  // namespace

void ensure_signal_stack() noexcept {
  if (t_signal_stack.memory) return;
  stack_t current{};
  // A stack that is already enabled is left in place, whoever installed it. If allocation or
  // sigaltstack fails, the thread runs without one.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* memory = std::malloc(kSignalStackSize);
  if (!memory) return;
  stack_t st{};
  st.ss_sp = memory;
  st.ss_size = kSignalStackSize;
  if (sigaltstack(&st, nullptr) != 0) {
    std::free(memory);
    return;
  }
  // Recorded only after sigaltstack succeeds, so the destructor only disables and frees a stack
  // that was installed.
  t_signal_stack.memory = memory;
}

namespace {

// What every started thread runs first.
void run_started(const std::string& name, std::function<void()>& body) {
  set_name(name);
  ensure_signal_stack();
  guarded(name, body);
}

std::string start_failure(const std::string& name, const std::string& reason) {
  return "failed to start thread '" + name + "': " + reason;
}

struct DetachedStart {
  std::string name;
  std::function<void()> body;
};

void* run_detached(void* arg) {
  // Takes back ownership of the pointer handed to pthread_create, so the name and body are freed
  // when the thread ends.
  std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(arg));
  run_started(start->name, start->body);
  return nullptr;
}

}  // namespace

Result<std::thread> start_thread(std::string name, std::function<void()> body) {
  // A copy for the error message, because `name` is moved into the lambda.
  std::string label = name;
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable { run_started(name, body); });
  } catch (const std::system_error& e) {
    return fail(start_failure(label, e.code().message()));
  }
}

Status start_detached_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  auto start = std::make_unique<DetachedStart>(DetachedStart{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return fail(start_failure(start->name, std::strerror(err)));
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The size is raised to at least PTHREAD_STACK_MIN, since pthread_attr_setstacksize rejects
  // anything smaller.
  if (err == 0) err = pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  // `start` keeps ownership until pthread_create succeeds, so every failure path above frees it.
  if (err == 0) err = pthread_create(&thread, &attr, run_detached, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(start_failure(start->name, std::strerror(err)));
  start.release();  // now the thread's
  return {};
}

std::string_view current_thread_name() noexcept {
  // A stored name wins. Otherwise only the thread recorded by mark_main_thread resolves, as
  // "main".
  if (t_name_len != 0) return {t_name.data(), t_name_len};
  if (g_main_known.load(std::memory_order_acquire) &&
      pthread_equal(g_main_thread.load(std::memory_order_relaxed), pthread_self()))
    return "main";
  return {};
}

void mark_main_thread() noexcept {
  g_main_thread.store(pthread_self(), std::memory_order_relaxed);
  g_main_known.store(true, std::memory_order_release);
}

}  // namespace qm_core
