// The process-wide parts of the audio layer: result-code messages, the thread's last error, the
// event, the backend slot and the Linux implementations of the thread and scheduling calls.
#include "qm-win/audio_layer.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "qm-core/fatal.hpp"
#include "qm-win/pulse_backend.hpp"
#include "qm-win/rtkit.hpp"
#include "qm-core/thread.hpp"

namespace qm_win::layer {

std::optional<std::string> system_message(HResult code) {
  struct Entry {
    HResult code;
    const char* text;
  };
  static constexpr Entry kMessages[] = {
      {S_OK, "The operation completed successfully."},
      {E_POINTER, "Invalid pointer"},
      {E_UNEXPECTED, "Catastrophic failure"},
      {E_NOTFOUND, "Element not found."},
      {hresult_from_win32(ERROR_NO_UNICODE_TRANSLATION),
       "No mapping for the Unicode character exists in the target multi-byte code page."},
      {hresult_from_win32(ERROR_ACCESS_DENIED), "Access is denied."},
      {hresult_from_win32(ERROR_NOT_ENOUGH_MEMORY),
       "Not enough memory resources are available to process this command."},
      {hresult_from_win32(ERROR_INVALID_PARAMETER), "The parameter is incorrect."},
      {hresult_from_win32(1460), "This operation returned because the timeout period expired."},
  };
  for (const Entry& e : kMessages) {
    if (e.code == code) return std::string(e.text);
  }
  return std::nullopt;
}

std::optional<std::string> sound_server_message(HResult code) {
  if (code == pulse::AUDCLNT_E_SERVICE_NOT_RUNNING) return "the sound server is not running";
  if (code == AUDCLNT_E_DEVICE_INVALIDATED) return "the device was removed";
  if (code == hresult_from_win32(pulse::ERROR_TIMEOUT)) return "the sound server did not answer before the timeout";
  return std::nullopt;
}

namespace {
thread_local std::uint32_t t_last_error = 0;
}  // namespace

std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

// ---- Event --------------------------------------------------------------------------------------

namespace {

// An eventfd: `set` and `wait` are system calls without a lock in user space, so a thread of the
// sound library that signals an audio thread never holds anything the audio thread waits for.
class AutoResetEvent final : public Event {
 public:
  AutoResetEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~AutoResetEvent() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }

  void set() override {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  WaitResult wait(std::uint32_t timeout_ms) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return WaitResult::Failed;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(timeout_ms, 0x7fffffff)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return WaitResult::Failed;
      }
      if (ready == 0) return WaitResult::Timeout;
      std::uint64_t count = 0;
      if (::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        if (closed_.load(std::memory_order_acquire)) continue;
        return WaitResult::Signaled;
      }
      // Another waiter took the signal: wait again (for the rest of the time, near enough).
    }
  }

  bool close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    set();  // wakes a waiter, which then sees the event closed
    return true;
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// The scheduling a thread had before it registered, restored when it reverts.
struct SavedSchedule {
  int policy;
  sched_param param;
};

// Real-time priorities for the two task names; other names get the lower one. They stay at or below the
// sound server's own (PulseAudio's threads run at 5 and 4, PipeWire's higher), so the server is never
// kept waiting by its client.
int realtime_priority(std::u16string_view task_name) { return task_name == u"Pro Audio" ? 4 : 3; }

}  // namespace

std::shared_ptr<Event> Backend::create_event() {
  auto event = std::make_shared<AutoResetEvent>();
  if (!event->valid()) {
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return event;
}

std::uint32_t Backend::current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t Backend::performance_counter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

// Linux has no power throttling of threads or processes to opt out of: these succeed.
bool Backend::set_thread_power_throttling(const PowerThrottlingState&) { return true; }
bool Backend::set_process_power_throttling(const PowerThrottlingState&) { return true; }

// Registration maps to FIFO real-time scheduling. Where the process may not use it, the registration
// fails with "access denied", so the caller warns (once, as the thread starts) and runs the thread at
// normal priority. Like a registration, the real-time policy belongs to the calling thread alone:
// threads it starts get normal scheduling.
TaskHandle Backend::av_set_mm_thread_characteristics(std::u16string_view task_name, std::uint32_t& task_index) {
  task_index = 0;
  auto saved = std::make_unique<SavedSchedule>();
  // The kernel's values: the C library's copy is inherited from the creating thread and can be stale.
  saved->policy = sched_getscheduler(0);
  if (saved->policy < 0 || sched_getparam(0, &saved->param) != 0) {
    set_last_error(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (!set_thread_realtime(task_name)) return 0;
  return reinterpret_cast<TaskHandle>(saved.release());
}

bool set_thread_realtime(std::u16string_view task_name) {
  sched_param rt{};
  rt.sched_priority = realtime_priority(task_name);
  const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &rt);
  if (refused == 0) return true;
  // A desktop user's process may not: RealtimeKit grants it instead, as it does for the sound server.
  if (refused == EPERM && rtkit_make_thread_realtime(static_cast<std::uint64_t>(::gettid()),
                                                     static_cast<std::uint32_t>(rt.sched_priority)))
    return true;
  set_last_error(ERROR_ACCESS_DENIED);
  return false;
}

bool Backend::av_revert_mm_thread_characteristics(TaskHandle handle) {
  if (handle == 0 || handle == kInvalidHandle) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::unique_ptr<SavedSchedule> saved(reinterpret_cast<SavedSchedule*>(handle));
  // Only a privileged thread may clear the reset-on-fork flag again, so it stays.
  (void)pthread_setschedparam(pthread_self(), saved->policy | SCHED_RESET_ON_FORK, &saved->param);
  return true;
}

SpawnResult Backend::spawn_thread(std::string name, std::function<void()> body) {
  SpawnResult result;
  try {
    result.thread.emplace([name = std::move(name), body = std::move(body)]() mutable {
      std::string short_name = name.substr(0, 15);  // the kernel keeps 15 characters
      (void)pthread_setname_np(pthread_self(), short_name.c_str());
      qm_core::ensure_signal_stack();
      qm_core::guarded(name, body);
    });
  } catch (const std::system_error& e) {
    if (e.code().value() != 0) result.os_error = static_cast<std::uint32_t>(e.code().value());
  } catch (...) {
  }
  return result;
}

// ---- The backend slot ---------------------------------------------------------------------------

namespace {

// What runs when no backend is installed: no audio devices at all.
class NoBackend final : public Backend {
 public:
  HResult create_device_enumerator(std::shared_ptr<DeviceEnumerator>& enumerator) override {
    enumerator.reset();
    return E_UNEXPECTED;
  }
};

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

std::shared_ptr<Backend> backend() {
  static const std::shared_ptr<Backend> none = std::make_shared<NoBackend>();
  std::lock_guard lock(g_backend_mutex);
  return g_backend ? g_backend : none;
}

std::shared_ptr<Backend> install_backend(std::shared_ptr<Backend> next) {
  std::lock_guard lock(g_backend_mutex);
  g_generation.fetch_add(1);
  std::swap(g_backend, next);
  return next;
}

std::uint64_t backend_generation() { return g_generation.load(); }

}  // namespace qm_win::layer
