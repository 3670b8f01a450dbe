#include "qm-app/control/shell.hpp"

#include <chrono>
#include <condition_variable>

namespace qm_app {

namespace {
// How long a caller waits for the main thread before it goes on without it.
constexpr auto main_thread_wait = std::chrono::seconds(2);
}  // namespace

bool run_on_main_thread(Shell& shell, std::function<void()> task) {
  if (shell.on_main_thread()) {
    task();
    return true;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  bool posted = shell.post([task = std::move(task), done] {
    task();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, main_thread_wait, [&] { return done->done; });
}

}  // namespace qm_app
