#include "qm-app/commands/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "qm-app/testing/recording_shell.hpp"

namespace qm_app {
namespace {

using testing::RecordingShell;

struct DispatcherTest : ::testing::Test {
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(2, 1);
  CommandDispatcher dispatcher{shell, runtime};

  void SetUp() override {
    dispatcher.add("echo", [](const AppHandle&, const json::Object& args) -> CommandResult {
      auto text = required_arg("echo", args, "text");
      if (!text) return qm_core::fail(text.error());
      const std::string* s = (*text)->as_string();
      if (!s) return qm_core::fail(invalid_args("text", "echo", "expected a string"));
      std::string out;
      json::append_string(out, *s);
      return out;
    });
    dispatcher.add("nothing", [](const AppHandle&, const json::Object&) -> CommandResult {
      return std::string(json_null);
    });
  }
  void TearDown() override { runtime->shutdown(); }
};

TEST_F(DispatcherTest, CallsAnswerAsTheTableSays) {
  struct Case {
    std::string name;
    std::string args;
    CommandResult want;
  };
  const Case cases[] = {
      {"echo", R"({"text":"hi"})", std::string(R"("hi")")},
      {"echo", R"({"text":"hi","extra":1})", std::string(R"("hi")")},
      {"echo", "{}", qm_core::fail("command echo missing required key text")},
      {"echo", "", qm_core::fail("command echo missing required key text")},
      {"echo", R"({"text":3})", qm_core::fail("invalid args `text` for command `echo`: expected a string")},
      {"nothing", "", std::string("null")},
      {"nothing", "null", std::string("null")},
      {"missing", "{}", qm_core::fail("Command missing not found")},
      {"Nothing", "", qm_core::fail("Command Nothing not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(dispatcher.call(c.name, c.args), c.want);
  }
  EXPECT_FALSE(dispatcher.call("nothing", "[1]").has_value());
  EXPECT_TRUE(dispatcher.has("echo"));
  EXPECT_FALSE(dispatcher.has("missing"));
}

TEST_F(DispatcherTest, DispatchRunsOnAWorkerAndAnswersOnTheMainThread) {
  shell->start_loop();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<CommandResult, bool>> answers;
  auto reply = [&](CommandResult result) {
    std::lock_guard lock(mutex);
    answers.emplace_back(std::move(result), shell->on_main_thread());
    cv.notify_all();
  };
  dispatcher.dispatch("echo", R"({"text":"a"})", reply);
  dispatcher.dispatch("unknown", "", reply);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
  for (const auto& [result, on_main] : answers) EXPECT_TRUE(on_main);
  shell->stop_loop();
}

TEST_F(DispatcherTest, ABlockingCommandDoesNotHoldUpTheWorkers) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  dispatcher.add(
      "slow",
      [&](const AppHandle&, const json::Object&) -> CommandResult {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        return std::string(json_null);
      },
      CommandDispatcher::Pool::Blocking);
  shell->start_loop();
  std::atomic<int> answered = 0;
  auto count = [&](CommandResult) { ++answered; };
  dispatcher.dispatch("slow", "", count);
  dispatcher.dispatch("slow", "", count);
  std::promise<void> fast;
  dispatcher.dispatch("nothing", "", [&](CommandResult) { fast.set_value(); });
  EXPECT_EQ(fast.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  runtime->shutdown();
  shell->stop_loop();
  shell->run_posted();
  EXPECT_EQ(answered, 2);
}

TEST(RejectionJson, IsTheSentenceAsAJsonString) {
  EXPECT_EQ(rejection_json("unknown link \"x\""), R"("unknown link \"x\"")");
}

}  // namespace
}  // namespace qm_app
