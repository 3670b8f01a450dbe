/*
 * Tests the thread helpers from inside the threads they start. Both start functions must name the
 * thread and give it an alternate signal stack before the body runs. The detached form must also
 * apply the requested stack size. mark_main_thread makes its caller report "main", while a plain
 * std::thread reports an empty name. An exception escaping a body must end the process with its
 * message.
 */
#include "qm-core/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace qm_core {
namespace {

TEST(StartThread, NamesTheThreadAndGivesItASignalStack) {
  std::string seen;
  bool has_stack = false;
  auto t = start_thread("qm-test-worker", [&] {
    seen = std::string(current_thread_name());
    stack_t st{};
    // A null new stack makes sigaltstack only query the current one, and 16 KiB is the least size
    // accepted here.
    has_stack = sigaltstack(nullptr, &st) == 0 && !(st.ss_flags & SS_DISABLE) && st.ss_size >= 16 * 1024;
  });
  ASSERT_TRUE(t.has_value()) << t.error();
  t->join();
  EXPECT_EQ(seen, "qm-test-worker");
  EXPECT_TRUE(has_stack);
}

TEST(StartThread, DetachedThreadHasItsNameSignalStackAndStackSize) {
  struct Seen {
    std::string name;
    bool has_signal_stack = false;
    std::size_t stack_size = 0;
  };
  // The promise is shared with the detached body so it outlives this scope if needed. future.get()
  // is the only way to wait for that thread.
  auto done = std::make_shared<std::promise<Seen>>();
  auto future = done->get_future();
  auto started = start_detached_thread("qm-test-detached", 1024 * 1024, [done] {
    Seen seen;
    seen.name = std::string(current_thread_name());
    stack_t st{};
    seen.has_signal_stack = sigaltstack(nullptr, &st) == 0 && !(st.ss_flags & SS_DISABLE);
    pthread_attr_t attr;
    // This reads back the running thread's own attributes, so the size checked is the one actually
    // applied.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen.stack_size);
      pthread_attr_destroy(&attr);
    }
    done->set_value(seen);
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  const Seen seen = future.get();
  EXPECT_EQ(seen.name, "qm-test-detached");
  EXPECT_TRUE(seen.has_signal_stack);
  EXPECT_EQ(seen.stack_size, 1024u * 1024u);
}

TEST(StartThread, MainThreadAndForeignThreads) {
  mark_main_thread();
  EXPECT_EQ(current_thread_name(), "main");
  std::string foreign = "unset";
  // A std::thread started directly never runs set_name and is not the marked main thread, so its
  // name is empty.
  std::thread([&] { foreign = std::string(current_thread_name()); }).join();
  EXPECT_EQ(foreign, "");
}

TEST(StartThreadDeathTest, AnEscapingExceptionReachesTheFailurePath) {
  EXPECT_DEATH(
      {
        auto t = start_thread("qm-throws", [] { throw std::runtime_error("boom in worker"); });
        if (t) t->join();
      },
      "boom in worker");
}

}  // namespace
}  // namespace qm_core
