/*
 * Tests CommandDispatcher and TaskPool. Synchronous `call` is checked against a table of command
 * names, arguments and expected results. Asynchronous `dispatch` is checked to run on a worker of
 * the TaskRuntime and to reply on the shell's main thread, and a Blocking-pool command is checked
 * not to starve the other workers. A command that throws is checked to be refused, with the
 * exception reported through the failure hook. Each fixture test registers "echo" and "nothing" on
 * a fresh RecordingShell, runtime and dispatcher, and shuts the runtime down at the end.
 */
#include "qm-app/commands/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <condition_variable>
#include <future>
#include <thread>

#include "qm-app/testing/recording_shell.hpp"
#include "qm-core/fatal.hpp"
#include "qm-core/thread.hpp"

namespace qm_app {
namespace {

using testing::RecordingShell;

struct DispatcherTest : ::testing::Test {
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(2, 1);
  CommandDispatcher dispatcher{shell, runtime};

  void SetUp() override {
    // Re-encodes the `text` argument as a JSON string, so {"text":"hi"} answers "\"hi\"". A
    // missing key or a non-string value comes back as a failure value, not as an exception.
    dispatcher.add("echo", [](const AppHandle&, const json::Object& args) -> CommandResult {
      auto text = required_arg("echo", args, "text");
      if (!text) return qm_core::fail(text.error());
      const std::string* s = (*text)->as_string();
      if (!s) return qm_core::fail(invalid_args("text", "echo", "expected a string"));
      std::string out;
      json::append_string(out, *s);
      return out;
    });
    // Answers JSON null whatever object it receives, which makes it the cheap command the pool
    // tests wait on.
    dispatcher.add("nothing", [](const AppHandle&, const json::Object&) -> CommandResult {
      return std::string(json_null);
    });
  }
  // Runs before the fixture's members are destroyed, so the runtime's threads are stopped while
  // the shell and dispatcher they were given still exist.
  void TearDown() override { runtime->shutdown(); }
};

TEST_F(DispatcherTest, CallsAnswerAsTheTableSays) {
  struct Case {
    std::string name;
    std::string args;
    CommandResult want;
  };
  // The rows show several rules. Extra keys are ignored. An empty argument string acts like {} for
  // echo and like null for nothing. Names match exactly, so "Nothing" is not found.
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
  // An array is not an accepted argument even for a command that reads no keys.
  EXPECT_FALSE(dispatcher.call("nothing", "[1]").has_value());
  EXPECT_TRUE(dispatcher.has("echo"));
  EXPECT_FALSE(dispatcher.has("missing"));
}

TEST_F(DispatcherTest, DispatchRunsOnAWorkerAndAnswersOnTheMainThread) {
  // The loop must run, or replies posted to the main thread would never arrive and the wait below
  // would time out.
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
  // An unknown name is also answered through `reply` rather than by throwing, so it counts toward
  // the two answers awaited.
  dispatcher.dispatch("unknown", "", reply);
  std::unique_lock lock(mutex);
  // The 10 s limit turns a lost reply into a failed assertion instead of a hung test.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
  for (const auto& [result, on_main] : answers) EXPECT_TRUE(on_main);
  shell->stop_loop();
}

TEST_F(DispatcherTest, ABlockingCommandDoesNotHoldUpTheWorkers) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  // Each "slow" call blocks until `release` is set. Two of them are dispatched on the Blocking
  // pool, and "nothing" must still be answered meanwhile.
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
  // Becomes ready only if the ordinary workers are free while both slow commands wait.
  EXPECT_EQ(fast.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The runtime is shut down after the release so both slow tasks have returned. `run_posted`
  // after `stop_loop` lets their posted replies reach `count` before it is checked.
  runtime->shutdown();
  shell->stop_loop();
  shell->run_posted();
  EXPECT_EQ(answered, 2);
}

// Collects the failures reported through the hook while it lives.
struct FailureRecorder {
  std::mutex mutex;
  std::vector<std::string> messages;
  // Installs the hook when constructed and keeps the one it replaced, which the destructor
  // restores. Messages are guarded by a mutex because failures are reported from worker threads.
  qm_core::FailureHook previous = qm_core::set_failure_hook([this](const qm_core::Failure& failure) {
    std::lock_guard lock(mutex);
    messages.emplace_back(failure.message);
  });
  ~FailureRecorder() { qm_core::set_failure_hook(previous); }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST_F(DispatcherTest, ACommandThatThrowsIsRecordedAndRefusedAndTheProgramGoesOn) {
  FailureRecorder failures;
  dispatcher.add("broken", [](const AppHandle&, const json::Object&) -> CommandResult {
    throw std::runtime_error("the table lost a row");
  });
  // Throws something that is not a std::exception, which is recorded as "unknown exception".
  dispatcher.add("broken-oddly", [](const AppHandle&, const json::Object&) -> CommandResult { throw 7; });
  shell->start_loop();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CommandResult> answers;
  auto reply = [&](CommandResult result) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(result));
    cv.notify_all();
  };
  dispatcher.dispatch("broken", "", reply);
  dispatcher.dispatch("broken-oddly", "", reply);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
  }
  // A later command still being answered shows that the workers survived both throws.
  dispatcher.dispatch("echo", R"({"text":"still here"})", reply);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 3; }));
  }
  shell->stop_loop();
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(answers[i].has_value());
    // The caller gets the fixed refusal text, never the exception's own message.
    EXPECT_EQ(answers[i].error(), command_failed_text);
  }
  ASSERT_TRUE(answers[2].has_value());
  EXPECT_EQ(*answers[2], R"("still here")");
  auto messages = failures.get();
  // Sorted because the two throwing commands may report in either order.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"the table lost a row", "unknown exception"}));
}

TEST(TaskPool, ATaskThatThrowsIsRecordedAndTheThreadTakesTheNextTask) {
  FailureRecorder failures;
  TaskPool pool("qm-worker", 1);
  std::promise<std::string> next;
  // The pool has one thread, so the next task running under the name "qm-worker" shows the same
  // thread went on after the throw.
  ASSERT_TRUE(pool.spawn([] { throw std::logic_error("bad task"); }));
  ASSERT_TRUE(pool.spawn([&] { next.set_value(std::string(qm_core::current_thread_name())); }));
  auto answer = next.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "qm-worker");
  EXPECT_TRUE(pool.shutdown());
  EXPECT_EQ(failures.get(), std::vector<std::string>{"bad task"});
}

// A task that does not end does not hold the shut-down for ever: it gives up after its limit and the
// task, when it ends later, still finds what it shares with the pool.
TEST(TaskPool, ShutdownWaitsForARunningTaskOnlyUpToItsLimit) {
  auto pool = std::make_unique<TaskPool>("qm-worker", 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running, finished;
  // `released` is captured by copy, so the task holds its own shared future to wait on.
  ASSERT_TRUE(pool->spawn([&, released] {
    running.set_value();
    released.wait();
    finished.set_value();
  }));
  running.get_future().wait();
  // Releases the task much later, so a shut-down that waits for it without a limit still ends.
  std::atomic<bool> release_done{false}, released_late{false};
  // The exchange makes `set_value` run only once, whether the watchdog or the test gets there
  // first; a second `set_value` on a promise throws.
  auto release_once = [&] {
    if (!release_done.exchange(true)) release.set_value();
  };
  // Frees the task after 20 s if nothing else has, so a shutdown that waits without a limit still
  // returns, and flags it.
  std::thread watchdog([&] {
    if (released.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      released_late = true;
      release_once();
    }
  });
  // The task is still blocked, so a 100 ms limit must end the wait with false.
  bool all_ended = pool->shutdown(std::chrono::milliseconds(100));
  EXPECT_FALSE(released_late) << "the shut-down waited for the task";
  EXPECT_FALSE(all_ended);
  // A pool that has been shut down refuses new tasks.
  EXPECT_FALSE(pool->spawn([] {}));
  // Destroys the pool while its task still runs; the task must still finish once released.
  pool.reset();
  release_once();
  watchdog.join();
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(RejectionJson, IsTheSentenceAsAJsonString) {
  // Quotes inside the sentence are escaped in the JSON string.
  EXPECT_EQ(rejection_json("unknown link \"x\""), R"("unknown link \"x\"")");
}

}  // namespace
}  // namespace qm_app
