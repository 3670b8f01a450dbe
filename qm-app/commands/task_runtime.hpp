#pragma once
// The async runtime of the page commands: a small pool of worker threads for the command tasks and a
// bounded pool for blocking work (the cable setup, the feedback upload), so long work never holds up
// the page's polls. Tasks wait in order for a free thread; nothing is started after `shutdown`.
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

// A fixed set of named threads taking tasks from one queue. The threads start with the first task.
class TaskPool {
 public:
  TaskPool(std::string thread_name, std::size_t threads);
  ~TaskPool();  // `shutdown`
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false after `shutdown` or when no thread could be started.
  bool spawn(std::function<void()> task);
  // Refuses new tasks, lets the threads finish the queued ones and joins them.
  void shutdown();

 private:
  void run();

  std::string name_;
  std::size_t size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class TaskRuntime {
 public:
  static constexpr std::size_t default_workers = 4;
  static constexpr std::size_t default_blocking = 4;

  explicit TaskRuntime(std::size_t workers = default_workers, std::size_t blocking = default_blocking)
      : workers_("qm-worker", workers), blocking_("qm-blocking", blocking) {}

  bool spawn(std::function<void()> task) { return workers_.spawn(std::move(task)); }
  bool spawn_blocking(std::function<void()> task) { return blocking_.spawn(std::move(task)); }
  void shutdown() {
    workers_.shutdown();
    blocking_.shutdown();
  }

 private:
  TaskPool workers_;
  TaskPool blocking_;
};

}  // namespace qm_app
