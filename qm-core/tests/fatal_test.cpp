/*
 * Tests the failure reporting path. An installed hook receives the thread name, message and source
 * location, and a default hook writes an error log. fatal calls the hook and then aborts, while
 * guarded sends a thrown exception to the hook. Tests that install a hook put the previous one
 * back so later tests see the default.
 */
#include "qm-core/fatal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "qm-core/log.hpp"

namespace qm_core {
namespace {

TEST(Failure, ReportGoesToTheInstalledHook) {
  std::string seen;
  auto previous = set_failure_hook([&](const Failure& f) {
    seen = std::string(f.thread) + ": " + std::string(f.message) + " at " + f.location.file_name() + ":" +
           std::to_string(f.location.line());
  });
  // The expected line is the next one, so the reported location must be the call site of
  // report_failure.
  const auto line = std::source_location::current().line() + 1;
  report_failure("broken", "qm-process");
  EXPECT_EQ(seen, "qm-process: broken at " __FILE__ ":" + std::to_string(line));
  // Restoring the previous hook matters because hooks are global, and the next test relies on the
  // default one.
  set_failure_hook(previous);
}

TEST(Failure, DefaultHookLogsAnError) {
  log::ScopedCapture capture;
  report_failure("One frame per stage", "qm-process");
  EXPECT_TRUE(capture.sink().contains(log::Level::Error, "thread 'qm-process' failed: One frame per stage"));
}

// EXPECT_DEATH runs the block in a child process. The hook prints to stderr, and that output is
// matched, which shows ending_by_fatal is true while fatal runs the hook.
TEST(FailureDeathTest, FatalCallsTheHookThenAborts) {
  EXPECT_DEATH(
      {
        set_failure_hook([](const Failure& f) {
          fprintf(stderr, "hook saw <%.*s> %s\n", int(f.message.size()), f.message.data(), ending_by_fatal() ? "ending" : "going on");
        });
        fatal("One frame per stage");
      },
      "hook saw <One frame per stage> ending");
}

// The exception's what() text reaches the hook as the message, together with the thread name
// passed to guarded.
TEST(FailureDeathTest, GuardedBodyEndsInTheHookNotTerminate) {
  EXPECT_DEATH(
      {
        set_failure_hook([](const Failure& f) {
          fprintf(stderr, "hook %.*s: %.*s\n", int(f.thread.size()), f.thread.data(), int(f.message.size()),
                  f.message.data());
        });
        guarded("qm-render", [] { throw std::runtime_error("queue gone"); });
      },
      "hook qm-render: queue gone");
}

// Only fatal sets the ending flag, so a hook that returns after report_failure sees false.
TEST(Failure, ReportingDoesNotMarkTheThreadAsEnding) {
  auto previous = set_failure_hook([](const Failure&) {});
  report_failure("survivable");
  EXPECT_FALSE(ending_by_fatal());
  set_failure_hook(previous);
}

TEST(Failure, GuardedBodyThatReturnsIsQuiet) {
  int ran = 0;
  guarded("qm-test", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qm_core
