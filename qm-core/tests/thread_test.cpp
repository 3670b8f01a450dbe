#include "qm-core/thread.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace qm_core {
namespace {

TEST(StartThread, NamesTheThreadAndGivesItASignalStack) {
  std::string seen;
  bool has_stack = false;
  auto t = start_thread("qm-test-worker", [&] {
    seen = std::string(current_thread_name());
    stack_t st{};
    has_stack = sigaltstack(nullptr, &st) == 0 && !(st.ss_flags & SS_DISABLE) && st.ss_size >= 16 * 1024;
  });
  ASSERT_TRUE(t.has_value()) << t.error();
  t->join();
  EXPECT_EQ(seen, "qm-test-worker");
  EXPECT_TRUE(has_stack);
}

TEST(StartThread, MainThreadAndForeignThreads) {
  mark_main_thread();
  EXPECT_EQ(current_thread_name(), "main");
  std::string foreign = "unset";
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
