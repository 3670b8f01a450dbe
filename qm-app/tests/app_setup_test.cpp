/*
 * Tests application setup against a `RecordingShell` and a fake controller thread. The fixture
 * gives the shell a "main" window and a config folder, then builds `SetupParts` whose quit,
 * installed-check, update-notifier and launch-at-login hooks only count or record calls. Tests
 * call `setup_app` and then drive tray menu items, icon events, close requests and second
 * launches. They check the shell's log lines and window flags, the saved files, and the settings
 * the controller thread received. Each test stops the controller through the state's channel and
 * joins its thread.
 */
#include "qm-app/app_setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qm-app/testing/recording_shell.hpp"
#include "qm-app/testing/test_folder.hpp"
#include "qm-core/log.hpp"
#include "qm-core/thread.hpp"

namespace qm_app {
namespace {

using testing::RecordingShell;
using testing::TestFolder;
using testing::read_text;
using testing::write_text;

// A controller that records the settings it is sent and ends on Shutdown or a closed channel.
struct FakeController {
  std::mutex mutex;
  std::vector<Settings> received;
  std::optional<Settings> started_with;
  std::atomic<bool> started{false};

  // Returns a starter with the shape `setup_app` expects. It opens a controller channel and
  // records the settings it was started with. It then runs a thread that collects every command's
  // settings until Shutdown or a closed channel, then calls `finish` on the state's controller
  // end.
  std::function<qm_core::Status(const AppHandle&, AppState&, const Settings&)> starter() {
    return [this](const AppHandle&, AppState& state, const Settings& settings) -> qm_core::Status {
      auto [tx, rx] = controller_channel();
      auto commands = std::make_shared<CommandReceiver>(std::move(rx));
      auto end = state.controller_end;
      {
        std::lock_guard lock(mutex);
        started_with = settings;
      }
      auto thread = qm_core::start_thread("qm-controller", [this, commands, end] {
        started = true;
        for (;;) {
          // The 50 ms deadline only bounds each wait; a timeout is neither Closed nor Command and
          // just loops again.
          Received r = commands->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
          if (r.kind == Received::Kind::Closed) break;
          if (r.kind != Received::Kind::Command) continue;
          if (r.command.kind == ControllerCommand::Kind::Shutdown) break;
          std::lock_guard lock(mutex);
          received.push_back(r.command.settings);
        }
        end->finish();
      });
      // On a failed thread start the channel sender and thread are not stored in the state, so
      // setup sees the failure with no controller attached.
      if (!thread) return qm_core::fail(thread.error());
      state.controller_tx = std::move(tx);
      state.controller_thread = std::move(*thread);
      return {};
    };
  }
};

struct SetupTest : ::testing::Test {
  TestFolder folder;
  std::filesystem::path config = folder.path() / "config";
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  FakeController controller;
  std::vector<bool> launch_calls;
  int quits = 0;
  std::atomic<int> notifier_runs{0};
  bool installed = false;

  void SetUp() override {
    shell->add_window("main");
    shell->set_app_data_dir(config);
    std::filesystem::create_directories(config);
  }

  // Only a state stored on the fixture's shell is shut down here; tests that build another shell
  // stop that controller themselves. The join happens under `controller_mutex`, and a thread
  // already joined and reset is skipped.
  void TearDown() override {
    if (auto state = shell->app_state()) {
      state->controller_tx.send(ControllerCommand::shutdown());
      std::lock_guard lock(state->controller_mutex);
      if (state->controller_thread && state->controller_thread->joinable()) state->controller_thread->join();
    }
  }

  // The PNG bytes are the same on every call, so a later `parts()` can be compared against what
  // setup passed to the tray.
  SetupParts parts(std::vector<std::string> args = {}) {
    SetupParts p;
    p.args = std::move(args);
    p.tray_png = {0x89, 'P', 'N', 'G'};
    p.start_controller = controller.starter();
    p.quit = [this](const AppHandle&) { ++quits; };
    p.installed = [this] { return installed; };
    p.update_notifier = [this](const AppHandle&) { ++notifier_runs; };
    p.launch_at_login = [this](bool on) { launch_calls.push_back(on); };
    return p;
  }

  qm_core::Status setup(std::vector<std::string> args = {}) { return setup_app(shell, parts(std::move(args))); }

  void menu(const std::string& id) { shell->tray()->on_menu(id); }
};

// Each case gets a fresh folder. For instance, `--background` with a tutorial file hides the
// window. A dangling link as the tutorial marker shows it. An update-reopen file shows it and is
// deleted. A mis-cased or single-dash flag is not recognised, and unknown paths always show.
TEST_F(SetupTest, StartVisibilityFollowsTheFlagAndTheMarkers) {
  enum Marker { None, File, Folder, DanglingLink };
  struct Case {
    std::vector<std::string> args;
    Marker tutorial;
    Marker update_reopen;
    bool folder_known;
    bool shown;
  };
  const Case cases[] = {
      {{}, None, None, true, true},
      {{"quellmark"}, File, None, true, true},
      {{"quellmark", "--background"}, None, None, true, true},
      {{"quellmark", "--background"}, File, None, true, false},
      {{"quellmark", "--background"}, Folder, None, true, false},
      {{"quellmark", "--background"}, DanglingLink, None, true, true},
      {{"quellmark", "--background"}, File, File, true, true},
      {{"quellmark", "--background"}, File, Folder, true, false},
      {{"quellmark"}, None, File, true, true},
      {{"quellmark", "--Background"}, File, None, true, true},
      {{"quellmark", "-background"}, File, None, true, true},
      {{"quellmark", "--background"}, File, None, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto dir = folder.path() / ("case" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    AppPaths paths = app_paths(dir);
    if (c.tutorial == File) write_text(*paths.tutorial_marker, "");
    if (c.tutorial == Folder) std::filesystem::create_directory(*paths.tutorial_marker);
    if (c.tutorial == DanglingLink) std::filesystem::create_symlink(dir / "gone", *paths.tutorial_marker);
    if (c.update_reopen == File) write_text(*paths.update_reopen_marker, "");
    if (c.update_reopen == Folder) std::filesystem::create_directory(*paths.update_reopen_marker);
    // With an unknown folder `AppPaths{}` is passed, so no marker can be found and the window
    // shows.
    EXPECT_EQ(shown_at_start(c.args, c.folder_known ? paths : AppPaths{}), c.shown) << "case " << n - 1;
    // The file is deleted by every start that finds it; a folder of that name is not the marker.
    if (c.folder_known)
      EXPECT_EQ(std::filesystem::exists(*paths.update_reopen_marker), c.update_reopen == Folder) << "case " << n - 1;
  }
}

TEST_F(SetupTest, SetupTitlesShowsBuildsTheTrayAndStoresTheState) {
  // Although the file stores `enabled` and `testAudio` as true, the state below reads both as
  // false, and quality "off" becomes "standard".
  write_text(config / "settings.json", R"({"enabled": true, "quality": "off", "testAudio": true, "launchAtLogin": false})");
  write_text(config / "update-reopen", "");
  // The update-reopen marker makes the window show despite `--background`, and the marker is
  // removed.
  ASSERT_TRUE(setup({"quellmark", "--background"}).has_value());

  EXPECT_EQ(shell->window("main")->title, "Quellmark Linux v2.5 Beta");
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_FALSE(std::filesystem::exists(config / "update-reopen"));
  EXPECT_EQ(launch_calls, std::vector<bool>{false});
  auto log = shell->log();
  // The first five lines fix the order: title, then unminimize, show and focus, then the tray
  // icon.
  std::vector<std::string> start(log.begin(), log.begin() + 5);
  EXPECT_EQ(start, (std::vector<std::string>{"set_title main Quellmark Linux v2.5 Beta", "unminimize main",
                                             "show main", "set_focus main", "create_tray_icon main"}));

  auto tray = shell->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Quellmark Beta: off");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->png, parts().tray_png);
  struct Item {
    std::string id, text;
    bool separator;
  };
  // A stored quality "off" starts as "standard" with suppression off, so the toggle offers "Turn on".
  const Item items[] = {{"toggle", "Turn on", false}, {"open", "Open Quellmark", false},
                        {"tutorial", "Tutorial", false}, {"feedback", "Send feedback\u2026", false},
                        {"", "", true},                 {"quit", "Quit Quellmark", false}};
  ASSERT_EQ(tray->menu.size(), std::size(items));
  for (std::size_t i = 0; i < std::size(items); ++i) {
    EXPECT_EQ(tray->menu[i].id, items[i].id) << i;
    EXPECT_EQ(tray->menu[i].text, items[i].text) << i;
    EXPECT_EQ(tray->menu[i].separator, items[i].separator) << i;
    EXPECT_TRUE(tray->menu[i].enabled) << i;
  }
  EXPECT_EQ(tray_menu(true).front().text, "Turn off");

  auto state = shell->app_state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->settings.enabled);
  EXPECT_EQ(state->settings.quality, "standard");
  EXPECT_FALSE(state->settings.testAudio);
  EXPECT_EQ(state->settings_path, config / "settings.json");
  EXPECT_EQ(state->tutorial_marker, config / "tutorial-seen");
  EXPECT_EQ(state->update_reopen_marker, config / "update-reopen");
  EXPECT_EQ(state->toggle_item, "toggle");
  EXPECT_EQ(status_snapshot(*state->status), Status{});
  ASSERT_TRUE(state->controller_thread.has_value());
  while (!controller.started) std::this_thread::yield();
  std::lock_guard lock(controller.mutex);
  EXPECT_EQ(controller.started_with, state->settings);
}

// With no data folder all three paths are empty, so finishing the tutorial and toggling write
// nothing into the config folder that `SetUp` created.
TEST_F(SetupTest, WithoutAnApplicationDataFolderNothingIsSavedAndTheWindowShows) {
  shell->set_app_data_dir(std::nullopt);
  ASSERT_TRUE(setup({"quellmark", "--background"}).has_value());
  EXPECT_TRUE(shell->window("main")->visible);
  auto state = shell->app_state();
  EXPECT_FALSE(state->settings_path || state->tutorial_marker || state->update_reopen_marker);
  EXPECT_FALSE(tutorial_seen(*state));
  finish_tutorial(*state);
  menu("toggle");
  EXPECT_TRUE(std::filesystem::is_empty(config));
}

// "quit" during a call shows the window and asks the page to confirm instead of quitting. Outside
// a call it runs the quit hook with no shell request, and an unknown id does nothing.
TEST_F(SetupTest, TheTrayItemsDoWhatTheySay) {
  ASSERT_TRUE(setup().has_value());
  auto state = shell->app_state();
  const std::vector<std::string> show = {"unminimize main", "show main", "set_focus main"};
  struct Case {
    std::string item;
    bool in_call;
    std::vector<std::string> requests;
    int quits;
  };
  const Case cases[] = {
      {"open", false, show, 0},
      {"tutorial", false, {"unminimize main", "show main", "set_focus main", "emit main show-tutorial null"}, 0},
      {"feedback", false, {"unminimize main", "show main", "set_focus main", "emit main show-feedback null"}, 0},
      {"quit", true, {"unminimize main", "show main", "set_focus main", "emit main confirm-quit null"}, 0},
      {"quit", false, {}, 1},
      {"nonsense", false, {}, 0},
  };
  for (const auto& c : cases) {
    {
      // `inCall` is set under the status mutex, the same lock the menu handler reads through.
      std::lock_guard lock(state->status->mutex);
      state->status->status.inCall = c.in_call;
    }
    std::size_t before = shell->log().size();
    int quits_before = quits;
    menu(c.item);
    auto log = shell->log();
    std::vector<std::string> made(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    EXPECT_EQ(made, c.requests) << c.item;
    EXPECT_EQ(quits - quits_before, c.quits) << c.item;
  }
}

TEST_F(SetupTest, TheToggleFlipsSavesRetitlesAndTellsTheController) {
  ASSERT_TRUE(setup().has_value());
  auto state = shell->app_state();
  menu("toggle");
  EXPECT_FALSE(state->settings.enabled);
  EXPECT_NE(read_text(config / "settings.json").find("\"enabled\": false"), std::string::npos);
  EXPECT_EQ(shell->menu_text("toggle"), "Turn on");
  menu("toggle");
  EXPECT_TRUE(state->settings.enabled);
  EXPECT_NE(read_text(config / "settings.json").find("\"enabled\": true"), std::string::npos);
  EXPECT_EQ(shell->menu_text("toggle"), "Turn off");
  // Polls up to 200 times for both toggles to reach the controller; the count is checked again
  // after the join below.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(controller.mutex);
    if (controller.received.size() == 2) break;
  }
  state->controller_tx.send(ControllerCommand::shutdown());
  {
    std::lock_guard lock(state->controller_mutex);
    // Joining and resetting here keeps `TearDown` from joining again. After the join, `received`
    // is read without the lock because the thread has ended.
    state->controller_thread->join();
    state->controller_thread.reset();
  }
  ASSERT_EQ(controller.received.size(), 2u);
  EXPECT_FALSE(controller.received[0].enabled);
  EXPECT_TRUE(controller.received[1].enabled);
}

TEST_F(SetupTest, IconClicksCloseRequestsAndSecondStarts) {
  ASSERT_TRUE(setup({"quellmark", "--background"}).has_value());
  using E = TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // Only a left-button release on a single click shows the window; presses, other buttons, double
  // clicks and hover events do not.
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    std::size_t before = shell->count("show main");
    shell->tray()->on_icon(c.event);
    EXPECT_EQ(shell->count("show main") - before, c.shows ? 1u : 0u);
  }

  // A close event on "main" is handled by hiding (a tray shows by default). A label that is not
  // "main" is refused with no shell request.
  EXPECT_TRUE(on_main_window_event(*shell, "main"));
  EXPECT_FALSE(shell->window("main")->visible);
  EXPECT_EQ(shell->log().back(), "hide main");
  std::size_t before = shell->log().size();
  EXPECT_FALSE(on_main_window_event(*shell, "other"));
  EXPECT_EQ(shell->log().size(), before);

  qm_core::log::ScopedCapture capture;
  // Even with unminimize scripted to fail, the second launch still shows and focuses the window
  // and logs the info line.
  shell->fail("unminimize", "minimised window went away");
  on_second_instance(*shell, {"quellmark", "--background"}, "/");
  EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Info, "Second launch; showing the window"));
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_TRUE(shell->window("main")->focused);
}

// With no tray the running program never ends up with nothing on screen.
TEST(CloseRequest, WithATrayHidesWithoutOneMinimisesOrAsksWhetherToQuit) {
  struct Case {
    std::string name;
    bool tray;
    bool can_minimize;
    std::string request;  // the shell's last line
    bool visible;
    bool minimized;
  };
  const Case cases[] = {
      {"a tray", true, true, "hide main", false, false},
      {"no tray", false, true, "minimize main", true, true},
      {"no tray and no minimising", false, false, "emit main ask-quit null", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = std::make_shared<RecordingShell>();
    // The window starts titled, visible, not minimised and focused.
    shell->add_window("main", {"Quellmark", true, false, true});
    shell->set_tray_shown(c.tray);
    // A scripted minimize failure leaves the window visible and unminimised, and the page is asked
    // whether to quit.
    if (!c.can_minimize) shell->fail("minimize", "no window manager that minimises windows");
    EXPECT_TRUE(on_main_window_event(*shell, "main"));
    EXPECT_EQ(shell->log().back(), c.request);
    EXPECT_EQ(shell->window("main")->visible, c.visible);
    EXPECT_EQ(shell->window("main")->minimized, c.minimized);
    EXPECT_EQ(shell->count("hide main"), c.tray ? 1u : 0u);
  }
}

TEST_F(SetupTest, OnlyAnInstalledCopyStartsTheUpdateNotice) {
  ASSERT_TRUE(setup().has_value());
  // The short sleep gives an uninstalled copy time to start a notifier if it wrongly would; with
  // none, a notification click has no handler to show the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(notifier_runs, 0);
  shell->click_notification();
  EXPECT_EQ(shell->count("show main"), 1u);  // only the start's own

  auto installed_shell = std::make_shared<RecordingShell>();
  installed_shell->add_window("main");
  installed_shell->set_app_data_dir(config);
  // With the tutorial marker present, `--background` keeps this second window hidden until the
  // notification click.
  write_text(config / "tutorial-seen", "");
  installed = true;
  FakeController second;
  auto p = parts({"quellmark", "--background"});
  p.start_controller = second.starter();
  ASSERT_TRUE(setup_app(installed_shell, p).has_value());
  // Waits up to about a second (500 × 2 ms) for the notifier to run on its own thread.
  for (int i = 0; i < 500 && notifier_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(notifier_runs, 1);
  EXPECT_FALSE(installed_shell->window("main")->visible);
  installed_shell->click_notification();
  EXPECT_TRUE(installed_shell->window("main")->visible);
  auto state = installed_shell->app_state();
  // This controller belongs to `installed_shell`, which `TearDown` does not touch, so it is
  // stopped and joined here.
  state->controller_tx.send(ControllerCommand::shutdown());
  state->controller_thread->join();
}

// The tray is created before the controller starts. A failing tray returns its text as the setup
// error, leaves the controller unstarted and stores no app state on the shell.
TEST_F(SetupTest, AFailingTrayFailsTheSetupBeforeTheController) {
  shell->fail("create_tray_icon", "no tray here");
  auto result = setup();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no tray here");
  EXPECT_FALSE(controller.started);
  EXPECT_EQ(shell->app_state(), nullptr);
}

TEST_F(SetupTest, TheTutorialCommandsReadAndWriteTheMarker) {
  ASSERT_TRUE(setup().has_value());
  auto runtime = std::make_shared<TaskRuntime>();
  CommandDispatcher dispatcher(shell, runtime);
  register_tutorial_commands(dispatcher);
  EXPECT_EQ(dispatcher.call("tutorial_seen", "{}").value(), "false");
  // Removing the whole config folder shows that `finish_tutorial` recreates it and writes an empty
  // marker file.
  std::filesystem::remove_all(config);
  EXPECT_EQ(dispatcher.call("finish_tutorial", "{}").value(), "null");
  EXPECT_TRUE(std::filesystem::is_regular_file(config / "tutorial-seen"));
  EXPECT_EQ(read_text(config / "tutorial-seen"), "");
  EXPECT_EQ(dispatcher.call("tutorial_seen", "{}").value(), "true");
  // A marker with stale content is rewritten empty by the next `finish_tutorial`.
  write_text(config / "tutorial-seen", "stale text");
  EXPECT_EQ(dispatcher.call("finish_tutorial", "{}").value(), "null");
  EXPECT_EQ(read_text(config / "tutorial-seen"), "");

  auto bare = std::make_shared<RecordingShell>();
  CommandDispatcher early(bare, runtime);
  register_tutorial_commands(early);
  // A shell that was never set up has no app state, so the command fails instead of answering.
  EXPECT_FALSE(early.call("tutorial_seen", "{}").has_value());
  runtime->shutdown();
}

}  // namespace
}  // namespace qm_app
