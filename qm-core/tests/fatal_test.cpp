#include "qm-core/fatal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "qm-core/log.hpp"

namespace qm_core {
namespace {

TEST(Failure, ReportGoesToTheInstalledHook) {
  std::string seen;
  auto previous = set_failure_hook([&](std::string_view m, std::string_view t) { seen = std::string(t) + ": " + std::string(m); });
  report_failure("broken", "qm-process");
  EXPECT_EQ(seen, "qm-process: broken");
  set_failure_hook(previous);
}

TEST(Failure, DefaultHookLogsAnError) {
  log::ScopedCapture capture;
  report_failure("One frame per stage", "qm-process");
  EXPECT_TRUE(capture.sink().contains(log::Level::Error, "thread 'qm-process' failed: One frame per stage"));
}

TEST(FailureDeathTest, FatalCallsTheHookThenAborts) {
  EXPECT_DEATH(
      {
        set_failure_hook([](std::string_view m, std::string_view) { fprintf(stderr, "hook saw <%.*s>\n", int(m.size()), m.data()); });
        fatal("One frame per stage");
      },
      "hook saw <One frame per stage>");
}

TEST(FailureDeathTest, GuardedBodyEndsInTheHookNotTerminate) {
  EXPECT_DEATH(
      {
        set_failure_hook([](std::string_view m, std::string_view t) {
          fprintf(stderr, "hook %.*s: %.*s\n", int(t.size()), t.data(), int(m.size()), m.data());
        });
        guarded("qm-render", [] { throw std::runtime_error("queue gone"); });
      },
      "hook qm-render: queue gone");
}

TEST(Failure, GuardedBodyThatReturnsIsQuiet) {
  int ran = 0;
  guarded("qm-test", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qm_core
