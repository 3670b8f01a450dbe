#include "qm-app/commands/task_runtime.hpp"

#include "qm-core/fatal.hpp"
#include "qm-core/thread.hpp"

namespace qm_app {

TaskPool::TaskPool(std::string thread_name, std::size_t threads)
    : name_(std::move(thread_name)), size_(threads == 0 ? 1 : threads) {}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return false;
    core_->queue.push_back(std::move(task));
    // One more thread while fewer run than the limit and tasks are waiting for one.
    if (threads_.size() < size_ && !core_->queue.empty()) {
      auto started = qm_core::start_thread(name_, [core = core_] { run(core); });
      if (started) {
        threads_.push_back(std::move(*started));
      } else if (threads_.empty()) {
        core_->queue.pop_back();
        return false;
      }
    }
  }
  core_->cv.notify_one();
  return true;
}

void TaskPool::run(const std::shared_ptr<Core>& core) {
  std::unique_lock lock(core->mutex);
  for (;;) {
    core->cv.wait(lock, [&] { return core->stopping || !core->queue.empty(); });
    if (core->queue.empty()) break;
    auto task = std::move(core->queue.front());
    core->queue.pop_front();
    lock.unlock();
    // A task that fails inside ends alone; the thread goes on with the next one.
    (void)qm_core::report_if_thrown([&] { task(); });
    task = nullptr;
    lock.lock();
  }
  ++core->ended;
  core->ended_cv.notify_all();
}

bool TaskPool::shutdown(std::chrono::milliseconds limit) {
  std::vector<std::thread> threads;
  bool all_ended = true;
  {
    std::unique_lock lock(core_->mutex);
    core_->stopping = true;
    threads.swap(threads_);
    core_->cv.notify_all();
    // A pool thread that shuts its own pool down cannot wait for itself.
    std::size_t waited = threads.size();
    for (const auto& thread : threads)
      if (thread.get_id() == std::this_thread::get_id()) --waited;
    all_ended = core_->ended_cv.wait_for(lock, limit, [&] { return core_->ended >= waited; });
  }
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (all_ended && thread.get_id() != std::this_thread::get_id()) thread.join();
    else thread.detach();
  }
  return all_ended;
}

}  // namespace qm_app
