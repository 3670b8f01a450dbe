// Records posted by audio threads: they reach the sink through the writer thread, in each thread's
// order; a post allocates nothing and never waits, and a full queue drops and counts.
#include "qm-core/posted_log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qm-core/testing/allocation_counter.hpp"
#include "qm-core/thread.hpp"

namespace qm_core::log {
namespace {

using namespace std::chrono_literals;
using qm_core::testing::g_allocations;
using qm_core::testing::t_counted;

// Keeps each record with the name of the thread that wrote it; `hold` makes writes wait until released.
class ThreadSink final : public Sink {
 public:
  struct Line {
    std::string thread;
    std::string target;
    std::string message;
  };
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    lines_.push_back(Line{std::string(current_thread_name()), std::string(record.target), std::string(record.message)});
    cv_.notify_all();
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    cv_.notify_all();
  }
  // Waits up to 5 s for a write to begin.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ > 0; });
  }
  // The lines once there are `n` of them, waiting up to 5 s.
  std::vector<Line> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<Line> lines_;
};

struct Installed {
  std::shared_ptr<ThreadSink> sink = std::make_shared<ThreadSink>();
  std::shared_ptr<Sink> previous = set_sink(sink);
  ~Installed() {
    sink->hold(false);
    flush();
    set_sink(previous);
  }
};

TEST(PostedLog, RecordsReachTheSinkOnTheWriterThreadInEachThreadsOrder) {
  Installed installed;
  constexpr int kPerThread = 20;
  std::vector<std::thread> posters;
  for (const char* target : {"qm_win::session", "qm_win::streams"}) {
    posters.emplace_back([target] {
      for (int i = 0; i < kPerThread; ++i) {
        FixedText text;
        text.append("line {} of {}", i, target);
        while (!post(Level::Info, target, text.view())) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : posters) t.join();
  // No flush: the writer thread delivers them on its own.
  const auto lines = installed.sink->wait_for(2 * kPerThread);
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    EXPECT_EQ(line.thread, "qm-log");
    const int which = line.target == "qm_win::session" ? 0 : 1;
    EXPECT_EQ(line.message, fmt::format("line {} of {}", next[which]++, line.target));
  }
}

TEST(PostedLog, APostFormatsAndQueuesWithoutAllocating) {
  Installed installed;
  const std::string stage = "input";
  std::uint64_t allocations = 0;
  std::thread([&] {
    FixedText text;
    const std::uint64_t before = g_allocations.load();
    t_counted = true;
    for (int i = 0; i < 10; ++i) {
      text.clear();
      text.append("Pipeline levels: speech {}% | {} {:.1f} dBFS (peak {:.1f})", 42, stage, -31.25, -12.0);
      (void)post(Level::Info, "qm_win::session", text.view());
    }
    t_counted = false;
    allocations = g_allocations.load() - before;
  }).join();
  EXPECT_EQ(allocations, 0u);
  const auto lines = installed.sink->wait_for(10);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "Pipeline levels: speech 42% | input -31.2 dBFS (peak -12.0)");
}

TEST(PostedLog, AFullQueueDropsAndCountsInsteadOfWaiting) {
  Installed installed;
  installed.sink->hold(true);
  // The writer takes the first record and waits in the sink with it; the queue then fills.
  ASSERT_TRUE(post(Level::Warn, "qm_win::session", "first"));
  ASSERT_TRUE(installed.sink->wait_entered());
  const std::uint64_t dropped_before = posts_dropped();
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < kPostedRecords + 5; ++i) accepted += post(Level::Warn, "qm_win::session", "more") ? 1 : 0;
  EXPECT_EQ(accepted, kPostedRecords);
  EXPECT_EQ(posts_dropped() - dropped_before, 5u);
  installed.sink->hold(false);
  const auto lines = installed.sink->wait_for(kPostedRecords + 1);
  EXPECT_EQ(lines.size(), kPostedRecords + 1);
  EXPECT_EQ(lines[0].message, "first");
}

TEST(PostedLog, FixedTextCutsWhatDoesNotFit) {
  FixedText text;
  const std::string long_text(FixedText::kCapacity + 10, 'x');
  text.append("{}", long_text);
  text.append("more");
  EXPECT_EQ(text.view().size(), FixedText::kCapacity);
  text.clear();
  text.append("a{}", 1);
  EXPECT_EQ(text.view(), "a1");
}

}  // namespace
}  // namespace qm_core::log
