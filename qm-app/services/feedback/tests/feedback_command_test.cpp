/*
 * Runs the "send_feedback" command through a dispatcher, as the page would call it.
 * register_feedback_commands receives a factory for the report context, and the tests swap that
 * factory to remove the upload address or make the upload throw. Each test checks the answer text,
 * the recorded upload posts and the report folder saved under the test folder.
 */
#include "qm-app/services/feedback/feedback_command.hpp"

#include <gtest/gtest.h>

#include "qm-app/testing/recording_shell.hpp"
#include "qm-core/fatal.hpp"
#include "qm-app/services/feedback/tests/feedback_test_context.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RecordingShell;
using testing::TestFolder;

struct SendFeedback : ::testing::Test {
  TestFolder folder;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(1, 1);
  CommandDispatcher dispatcher{shell, runtime};
  // posts refers into this recorder, so it shows every upload the command makes.
  std::shared_ptr<testing::RecordedUploads> uploads = std::make_shared<testing::RecordedUploads>();
  const std::vector<UploadPost>& posts = uploads->posts;

  void SetUp() override {
    register_feedback_commands(dispatcher, [this] { return testing::test_report_context(folder.path(), uploads); });
  }
  // Shutting the runtime down ends its threads before the fixture's members are destroyed.
  void TearDown() override { runtime->shutdown(); }
};

TEST_F(SendFeedback, RefusesBadArgumentsBeforeAnythingElse) {
  auto state = std::make_shared<AppState>();
  shell->manage(state);
  struct Case {
    std::string args;
    std::string error;
  };
  // The argument errors mirror the request reader's messages, with the command and argument named
  // in front. A title of one space is refused after trimming.
  const Case cases[] = {
      {"{}", "command send_feedback missing required key request"},
      {R"({"request":{"kind":"bug","title":"t","description":"d"}})",
       "invalid args `request` for command `send_feedback`: missing field `includeDiagnostics`"},
      {R"({"request":{"kind":"praise","title":"t","description":"d","includeDiagnostics":false}})",
       "invalid args `request` for command `send_feedback`: unknown variant `praise`, expected one of `bug`, "
       "`feature`, `general`"},
      {R"({"request":{"kind":"bug","title":" ","description":"d","includeDiagnostics":false}})",
       "Add a title and a description."},
  };
  for (const auto& c : cases) {
    auto r = dispatcher.call("send_feedback", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(posts.empty());
  // No report folder means the refusal came before anything was saved.
  EXPECT_FALSE(fs::exists(folder / "data/reports"));
}

TEST_F(SendFeedback, SendsWithTheStateRenderedIntoTheDiagnostics) {
  auto state = std::make_shared<AppState>();
  state->settings.input = "mic-7";
  state->status->status.state = RunState::On;
  shell->manage(state);
  auto r = dispatcher.call(
      "send_feedback",
      R"({"request":{"kind":"general","title":"Hi","description":"Works","email":null,"includeDiagnostics":true}})");
  ASSERT_TRUE(r) << r.error();
  // With an upload address the answer is JSON null, and exactly one post is made.
  EXPECT_EQ(*r, "null");
  ASSERT_EQ(posts.size(), 1u);
  // Taking the first entry relies on this test saving exactly one report.
  fs::path saved = *fs::directory_iterator(folder / "data/reports");
  std::string diagnostics = read_text(saved / "diagnostics.txt");
  EXPECT_NE(diagnostics.find("=== SETTINGS ===\n" + write_settings_json(state->settings) + "\n\n"), std::string::npos);
  EXPECT_NE(diagnostics.find("=== STATUS ===\n" + status_pretty_json(state->status->status) + "\n\n"),
            std::string::npos);
}

// A build that cannot send answers where it kept the report and which files to send on.
TEST_F(SendFeedback, ABuildThatCannotSendAnswersWhereTheReportIs) {
  shell->manage(std::make_shared<AppState>());
  // This later registration supplies the context, and clearing its upload address turns sending
  // into saving only.
  register_feedback_commands(dispatcher, [this] {
    ReportContext c = testing::test_report_context(folder.path(), uploads);
    c.upload.url.reset();
    return c;
  });
  auto r = dispatcher.call(
      "send_feedback",
      R"({"request":{"kind":"bug","title":"Hi","description":"Works","email":null,"includeDiagnostics":true}})");
  ASSERT_TRUE(r) << r.error();
  fs::path saved = *fs::directory_iterator(folder / "data/reports");
  EXPECT_EQ(*r, R"({"savedTo":")" + fs::absolute(saved).string() + R"(","files":["message.json","diagnostics.txt"]})");
  EXPECT_TRUE(posts.empty());
}

TEST_F(SendFeedback, AFailureInsideIsReportedAndAnswered) {
  shell->manage(std::make_shared<AppState>());
  register_feedback_commands(dispatcher, [this] {
    ReportContext c = testing::test_report_context(folder.path(), uploads);
    // The send throws instead of returning an error, so the exception has to be caught inside the
    // task.
    c.upload.send = [](const UploadPost&) -> qm_core::Result<int> { throw std::runtime_error("disk on fire"); };
    return c;
  });
  std::vector<std::string> failures;
  auto previous = qm_core::set_failure_hook(
      [&](const qm_core::Failure& f) { failures.push_back(std::string(f.message)); });
  auto r = dispatcher.call(
      "send_feedback", R"({"request":{"kind":"bug","title":"t","description":"d","includeDiagnostics":false}})");
  // The previous hook is restored before any assertion can return early, so the lambda holding a
  // reference to the local failures is never left installed.
  qm_core::set_failure_hook(previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The feedback task failed");
  EXPECT_EQ(failures, std::vector<std::string>{"The feedback task failed: disk on fire"});
}

}  // namespace
}  // namespace qm_app
