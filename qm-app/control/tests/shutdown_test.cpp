/*
 * Tests how the controller shuts down: a double quit, a stop during a start retry, closing for an
 * update, a quit after restarting from that, applying new settings and the tray tooltip. The
 * fixture sends three sources into one ordered event list: the app's log messages and flushes, the
 * fake sessions' stops and the shell's exits. That lets each test check both counts and relative
 * order. Each test starts the controller with a recording shell and a fake session factory, then
 * polls for effects for at most ten seconds. The log sink that was in place before is put back in
 * TearDown.
 */
#include "qm-app/control/shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "qm-app/control/app_state.hpp"
#include "qm-app/control/controller.hpp"
#include "qm-app/testing/fake_sessions.hpp"
#include "qm-app/testing/recording_shell.hpp"
#include "qm-app/testing/sim_devices.hpp"
#include "qm-app/testing/test_folder.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;
using testing::FakeSessionFactory;
using testing::RecordingShell;
using testing::SimDevices;
using testing::TestFolder;

// One ordered list of what happened, fed by the log, the sessions and the shell.
struct Events {
  // Guards the list because events arrive from threads other than the test's while the test polls
  // `get`.
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(event));
  }
  // Returns a copy, so callers scan it without holding the lock while other threads keep
  // appending.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// Keeps only messages of one log target, and turns every flush into a "flush" event so tests can
// count flushes and place them in order.
class EventSink final : public qm_core::log::Sink {
 public:
  explicit EventSink(Events& events) : events_(events) {}
  // Accepts every level and target so no record is dropped before `write`, which does the
  // filtering.
  bool enabled(qm_core::log::Level, std::string_view) const override { return true; }
  void write(const qm_core::log::Record& record) override {
    if (record.target == "Quellmark::app") events_.add(std::string(record.message));
  }
  void flush() override { events_.add("flush"); }

 private:
  // The fixture replaces this sink in TearDown, before its `events` member is destroyed.
  Events& events_;
};

// Polls until the condition holds, at most ten seconds.
template <class F>
bool eventually(F condition) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that becomes true right at the limit still
  // counts.
  return condition();
}

// Members are initialised in declaration order, so `events` exists before `previous_sink` installs
// a sink that refers to it.
struct ShutdownTest : ::testing::Test {
  TestFolder folder;
  SimDevices devices;
  Events events;
  // Installing the sink returns the one it replaced, which TearDown restores.
  std::shared_ptr<qm_core::log::Sink> previous_sink = qm_core::log::set_sink(std::make_shared<EventSink>(events));
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<FakeSessionFactory> sessions = std::make_shared<FakeSessionFactory>();

  void SetUp() override {
    devices.usual();
    devices.other_app(u"cable-rec", true);
    // Both paths point into the test's own folder, so the update marker and settings are written
    // there.
    state->update_reopen_marker = folder / "config" / "update-reopen";
    state->settings_path = folder / "config" / "settings.json";
    shell->manage(state);
    shell->add_window("main");
    shell->start_loop();
    sessions->on_stop([this](const testing::FakeSessionState&) { events.add("session stop"); });
    // Records each exit code and whether `controller_end` had already finished, so "exit 0 after
    // the end" shows the exit came only after the controller ended.
    shell->on_exit([this](int code) {
      events.add("exit " + std::to_string(code) + (state->controller_end->finished() ? " after the end" : ""));
    });
  }
  void TearDown() override {
    // Stops the shell loop before the old sink returns, so late events still land in this test's
    // list.
    shell->stop_loop();
    qm_core::log::set_sink(previous_sink);
  }

  void start(const Settings& settings = {}) {
    ASSERT_TRUE(start_controller(shell, *state, settings, sessions));
    // Returns once exactly one fake session is running, so the controller is fully up before the
    // test acts.
    ASSERT_TRUE(eventually([&] { return sessions->running() == 1; }));
  }

  std::size_t count(std::string_view event) {
    auto list = events.get();
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), event));
  }
  // Position of the first match; when the event is absent this is the size of the list.
  std::ptrdiff_t index(std::string_view event) {
    auto list = events.get();
    return std::find(list.begin(), list.end(), event) - list.begin();
  }
};

// Both quits log "Quitting", but only one stops the session and asks for an exit. Each quit
// flushes once.
TEST_F(ShutdownTest, ADoubleQuitStopsTheSessionFlushesAndExitsOnceInThatOrder) {
  start();
  quit_application(shell);
  quit_application(shell);
  ASSERT_EQ(shell->wait_for_exit(10s), 0);
  // The second flush may come after the exit, so it is polled for rather than read at once.
  ASSERT_TRUE(eventually([&] { return count("flush") == 2; }));
  EXPECT_EQ(count("Quitting"), 2u);
  EXPECT_EQ(count("session stop"), 1u);
  EXPECT_EQ(count("exit 0 after the end"), 1u);
  EXPECT_EQ(shell->exit_codes(), std::vector<int>{0});
  EXPECT_LT(index("Quitting"), index("session stop"));
  EXPECT_LT(index("session stop"), index("flush"));
  EXPECT_LT(index("flush"), index("exit 0 after the end"));
  // Once the controller has ended its thread handle is gone and its command channel no longer
  // accepts sends.
  EXPECT_FALSE(state->controller_thread.has_value());
  EXPECT_FALSE(state->controller_tx.send(ControllerCommand::shutdown()));
}

TEST_F(ShutdownTest, QuitDuringARetryEndsPromptly) {
  // Every session start fails, which keeps the controller in its retry loop.
  sessions->fail_always("busy");
  ASSERT_TRUE(start_controller(shell, *state, {}, sessions));
  ASSERT_TRUE(eventually([&] { return sessions->configs().size() == 1; }));
  auto began = std::chrono::steady_clock::now();
  std::optional<std::thread> controller = stop_controller(shell);
  ASSERT_TRUE(controller.has_value());
  ASSERT_TRUE(state->controller_end->wait_for(10s));
  controller->join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // Stores the stop-and-join time as a property in the test report.
  RecordProperty("join_ms", static_cast<int>(took.count()));
  // Still one attempt: the stop ended the retry wait before any second start.
  EXPECT_EQ(sessions->configs().size(), 1u);
  // The thread was already handed over by the first stop, so a second stop has nothing to return.
  EXPECT_FALSE(stop_controller(shell).has_value());
}

TEST_F(ShutdownTest, ClosingForTheUpdateWritesTheMarkerAndStopsEverythingFirst) {
  start();
  // Runs synchronously: when it returns, the list holds exactly these three events in this order.
  prepare_exit_for_update(shell);
  auto list = events.get();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list, (std::vector<std::string>{"Closing for the update", "session stop", "flush"}));
  EXPECT_TRUE(state->controller_end->finished());
  EXPECT_FALSE(state->controller_thread.has_value());
  // The reopen marker is an empty regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(*state->update_reopen_marker));
  EXPECT_EQ(std::filesystem::file_size(*state->update_reopen_marker), 0u);
  // No exit is asked for here.
  EXPECT_TRUE(shell->exit_codes().empty());
}

// After an update's installer could not be started the controller is started again; quitting then
// waits for that controller, which stops its session slowly, before the process is asked to end.
TEST_F(ShutdownTest, AQuitAfterARestartForAFailedInstallWaitsForTheNewController) {
  start();
  prepare_exit_for_update(shell);
  // Replaces the stop callback with one that takes 300 ms, so an exit that did not wait for this
  // controller would show up before "slow session stop".
  sessions->on_stop([this](const testing::FakeSessionState&) {
    std::this_thread::sleep_for(300ms);
    events.add("slow session stop");
  });
  start();
  quit_application(shell);
  quit_application(shell);
  ASSERT_EQ(shell->wait_for_exit(10s), 0);
  // The second quit's thread flushes too, once the controller has ended: it is let finish before the test
  // ends, since its log goes into this test's list of events.
  ASSERT_TRUE(eventually([&] { return count("flush") == 3; }));
  EXPECT_EQ(count("slow session stop"), 1u);
  EXPECT_LT(index("slow session stop"), index("exit 0 after the end"));
  EXPECT_EQ(shell->exit_codes(), std::vector<int>{0});
}

// Applying settings makes the running controller start a second session with the new engine kind.
TEST_F(ShutdownTest, WithTheRealClockNewSettingsReachTheController) {
  start();
  // Low power runs as chosen whatever the models folder holds (only High is replaced when it cannot run).
  Settings low;
  low.quality = "low-power";
  apply_settings(shell, state, low);
  ASSERT_TRUE(eventually([&] { return sessions->configs().size() == 2; }));
  EXPECT_EQ(sessions->configs()[1].kind, qm_core::EngineKind::LowPower);
  // The status shown to the user follows the new session's engine.
  EXPECT_TRUE(eventually([&] { return status_snapshot(*state->status).engine == "fake low-power"; }));
  auto controller = stop_controller(shell);
  ASSERT_TRUE(state->controller_end->wait_for(10s));
  controller->join();
}

TEST_F(ShutdownTest, TheTooltipFollowsTheStateOnTheMainThread) {
  // The icon starts with the "off" tooltip, and the controller's first state change has to replace
  // it through the shell.
  TrayIconRequest tray;
  tray.tooltip = "Quellmark Beta: off";
  ASSERT_TRUE(shell->create_tray_icon(tray));
  start();
  EXPECT_TRUE(eventually([&] { return shell->tooltip() == "Quellmark Beta: on"; }));
  auto controller = stop_controller(shell);
  ASSERT_TRUE(state->controller_end->wait_for(10s));
  controller->join();
}

}  // namespace
}  // namespace qm_app
