#pragma once
// The async runtime of the page commands: a small pool of worker threads for the command tasks and a
// bounded pool for blocking work (the cable setup, the feedback upload), so long work never holds up
// the page's polls. Tasks wait in order for a free thread; nothing is started after `shutdown`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm_app {

// The longest `shutdown` waits for running tasks, like the program's other joins.
inline constexpr std::chrono::milliseconds task_shutdown_limit{5000};

// A fixed set of named threads taking tasks from one queue. The threads start with the first task.
class TaskPool {
 public:
  TaskPool(std::string thread_name, std::size_t threads);
  ~TaskPool();  // `shutdown`
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false after `shutdown` or when no thread could be started.
  bool spawn(std::function<void()> task);
  // Refuses new tasks and lets the threads finish the queued ones, waiting at most `limit`: true when
  // every thread ended (they are joined), false when some task was still running (the threads are
  // left to end by themselves; what they share with the pool lives until they do).
  bool shutdown(std::chrono::milliseconds limit = task_shutdown_limit);

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable ended_cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::size_t ended = 0;
  };
  static void run(const std::shared_ptr<Core>& core);

  std::string name_;
  std::size_t size_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::vector<std::thread> threads_;  // under core_->mutex
};

class TaskRuntime {
 public:
  static constexpr std::size_t default_workers = 4;
  static constexpr std::size_t default_blocking = 4;

  explicit TaskRuntime(std::size_t workers = default_workers, std::size_t blocking = default_blocking)
      : workers_("qm-worker", workers), blocking_("qm-blocking", blocking) {}

  bool spawn(std::function<void()> task) { return workers_.spawn(std::move(task)); }
  bool spawn_blocking(std::function<void()> task) { return blocking_.spawn(std::move(task)); }
  // Each pool waits at most `limit`; true when every thread ended.
  bool shutdown(std::chrono::milliseconds limit = task_shutdown_limit) {
    bool workers = workers_.shutdown(limit);
    bool blocking = blocking_.shutdown(limit);
    return workers && blocking;
  }

 private:
  TaskPool workers_;
  TaskPool blocking_;
};

}  // namespace qm_app
