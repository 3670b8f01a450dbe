#include "qm-app/commands/task_runtime.hpp"

#include "qm-core/thread.hpp"

namespace qm_app {

TaskPool::TaskPool(std::string thread_name, std::size_t threads)
    : name_(std::move(thread_name)), size_(threads == 0 ? 1 : threads) {}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // One more thread while fewer run than the limit and tasks are waiting for one.
    if (threads_.size() < size_ && queue_.size() > 0) {
      auto started = qm_core::start_thread(name_, [this] { run(); });
      if (started) {
        threads_.push_back(std::move(*started));
      } else if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  cv_.notify_one();
  return true;
}

void TaskPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void TaskPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    else if (thread.joinable()) thread.detach();
  }
}

}  // namespace qm_app
