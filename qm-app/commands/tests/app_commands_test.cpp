/*
 * Exercises the page commands through a real dispatcher, with a recording shell, simulated audio
 * endpoints and a temporary folder. The fixture replaces the outside facts (crash flags, feedback,
 * the High weights, the data folder and the opener) with fields the tests change. Calls run
 * synchronously through `call`, so answers are compared as exact JSON text. Two tests keep the
 * default sources and point the data folder elsewhere through an environment variable. The runtime
 * is shut down after each test, so its threads end before the dispatcher they use goes away.
 */
#include "qm-app/commands/app_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qm-app/platform/system_info.hpp"
#include "qm-app/support/version.hpp"
#include "qm-app/testing/command_result_printer.hpp"
#include "qm-app/testing/recording_shell.hpp"
#include "qm-app/testing/sim_devices.hpp"
#include "qm-app/testing/test_folder.hpp"
#include "qm-core/log.hpp"
#include "qm-win/windows_error.hpp"

namespace qm_app {
namespace {

using testing::RecordingShell;
using testing::SimDevices;
using testing::TestFolder;

// The status JSON of a fresh state, in the key order `get_state` writes.
constexpr std::string_view initial_status =
    R"({"state":"off","message":null,"engine":null,"input":null,"appsOutput":null,"inCall":false,"bypass":false,)"
    R"("testOutput":null,"testOnSpeakers":false,"echo":"off","inputDb":0.0,"outputDb":0.0,"health":null,"restarts":0})";
constexpr std::string_view default_settings =
    R"({"enabled":true,"input":null,"appsOutput":null,"quality":"standard","echo":true,"testAudio":false,"launchAtLogin":true})";
constexpr std::string_view no_update = R"({"version":null,"installing":false,"error":null})";

// Builds a whole `get_state` answer; by default `file` gives both settings-file problems as null.
std::string fmt_state(std::string_view settings, std::string_view status, std::string_view update,
                      std::string_view file = R"("settingsReset":null,"settingsSaveError":null)") {
  return "{\"settings\":" + std::string(settings) + ",\"status\":" + std::string(status) + ",\"update\":" +
         std::string(update) + "," + std::string(file) + "}";
}

struct CommandsTest : ::testing::Test {
  TestFolder folder;
  SimDevices devices;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  // Two worker threads and one blocking thread. The tests mostly use `call`, which runs on the
  // test thread.
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(2, 1);
  CommandDispatcher dispatcher{shell, runtime};
  // Created here but stored in the shell only by tests that call `manage`, so `get_state` can
  // first be refused.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  CommandReceiver rx;
  std::vector<std::string> opened;
  bool open_fails = false;
  bool unseen = false;
  bool high_included = true;
  int marked = 0;

  void SetUp() override {
    // The test keeps the controller's receiving end, so it can see whether a command sent a
    // message.
    auto [tx, receiver] = controller_channel();
    state->controller_tx = std::move(tx);
    rx = std::move(receiver);
    // A settings file inside the test folder keeps every save away from the real data folder.
    state->settings_path = folder / "config" / "settings.json";
    AppCommandSources sources;
    sources.unseen_crash = [this] { return unseen; };
    sources.mark_crashes_seen = [this] { ++marked; unseen = false; };
    sources.feedback_configured = [] { return true; };
    sources.high_quality_included = [this] { return high_included; };
    // Records each target and, on demand, fails the way a failing opener would, without starting
    // any process.
    sources.open = [this](const std::string& target) -> qm_core::Status {
      opened.push_back(target);
      if (open_fails) return qm_core::fail("xdg-open ended with 3");
      return {};
    };
    sources.data_folder = [this] { return folder / "data"; };
    register_app_commands(dispatcher, sources);
  }
  void TearDown() override { runtime->shutdown(); }

  CommandResult call(std::string_view name, std::string_view args = "") { return dispatcher.call(name, args); }
};

TEST_F(CommandsTest, StateIsRefusedUntilStoredThenReadInKeyOrder) {
  CommandResult before = call("get_state");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "command get_state needs the application state, which is not ready yet");

  shell->manage(state);
  EXPECT_EQ(call("get_state"), fmt_state(default_settings, initial_status, no_update));
}

TEST_F(CommandsTest, SetSettingsTable) {
  shell->manage(state);
  struct Case {
    std::string args;
    CommandResult want;
    std::string stored;  // the settings JSON afterwards
  };
  const std::string defaults(default_settings);
  const Case cases[] = {
      {R"({"settings":{"enabled":false,"quality":"off","echo":false}})", std::string("null"),
       R"({"enabled":false,"input":null,"appsOutput":null,"quality":"off","echo":false,"testAudio":false,"launchAtLogin":true})"},
      {R"({"settings":{"testAudio":true,"input":"mic","appsOutput":"none","launchAtLogin":false}})", std::string("null"),
       R"({"enabled":true,"input":"mic","appsOutput":"none","quality":"standard","echo":true,"testAudio":true,"launchAtLogin":false})"},
      {R"({"settings":{"echo":null}})",
       qm_core::fail("invalid args `settings` for command `set_settings`: invalid type: null, expected a boolean"),
       ""},
      {R"({"settings":{"echo":true,"echo":false}})",
       qm_core::fail("invalid args `settings` for command `set_settings`: duplicate field `echo`"), ""},
      {R"({"settings":"on"})", qm_core::fail("invalid args `settings` for command `set_settings`: invalid type: string \"on\", expected struct Settings"), ""},
      {R"({"setting":{}})", qm_core::fail("command set_settings missing required key settings"), ""},
      {"", qm_core::fail("command set_settings missing required key settings"), ""},
      {R"({"settings":{}})", std::string("null"), defaults},
  };
  // Tracks the settings expected after each row; a refused row stores nothing, so the previous
  // settings must still read back. Missing fields take their defaults rather than earlier values:
  // the second row turns `enabled` back to true, and the last row restores every default.
  std::string stored = defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult got = call("set_settings", c.args);
    EXPECT_EQ(got, c.want);
    if (!c.stored.empty()) stored = c.stored;
    auto snapshot = call("get_state");
    ASSERT_TRUE(snapshot);
    // Compares only the settings part, cut off where the status key begins.
    EXPECT_EQ(snapshot->substr(0, snapshot->find(",\"status\"")), "{\"settings\":" + stored);
    Received sent = rx.try_receive();
    // An accepted change sends one message to the controller; a refused one sends none, so
    // `try_receive` times out.
    EXPECT_EQ(sent.kind, c.want ? Received::Kind::Command : Received::Kind::Timeout);
  }
}

TEST_F(CommandsTest, StateSaysASettingsResetUntilDismissedAndASaveErrorUntilASaveWorks) {
  shell->manage(state);
  // Set directly, as the start-up read failure that `get_state` reports until it is dismissed.
  state->settings_reset = "Your settings couldn't be read: \"x\".";
  // A folder in the file's place: the save fails.
  std::filesystem::create_directories(*state->settings_path / "x");
  EXPECT_EQ(call("set_settings", R"({"settings":{}})"), std::string("null"));
  auto got = call("get_state");
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("settingsReset":"Your settings couldn't be read: \"x\".","settingsSaveError":")"), std::string::npos) << *got;
  // The save error carries the system's error text.
  EXPECT_NE(got->find("(os error "), std::string::npos) << *got;

  // After the reset is dismissed and the blocking folder removed, a save succeeds and both fields
  // go back to null.
  EXPECT_EQ(call("dismiss_settings_reset"), std::string("null"));
  std::filesystem::remove_all(*state->settings_path);
  EXPECT_EQ(call("set_settings", R"({"settings":{}})"), std::string("null"));
  EXPECT_EQ(call("get_state"), fmt_state(default_settings, initial_status, no_update));
}

TEST_F(CommandsTest, StateCarriesTheLiveStatusAndTheUpdateRecord) {
  shell->manage(state);
  {
    std::lock_guard lock(state->status->mutex);
    // Published under the status mutex, the same lock `state_snapshot` takes.
    publish_on(state->status->status, "Standard \"B\"", "Mic", std::string("CABLE Input"), std::nullopt, false,
               EchoState::On);
  }
  state->update_state->update = {"2.6.0", false, std::nullopt};
  auto got = call("get_state");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fmt_state(default_settings,
                            R"({"state":"on","message":null,"engine":"Standard \"B\"","input":"Mic",)"
                            R"("appsOutput":"CABLE Input","inCall":false,"bypass":false,"testOutput":null,)"
                            R"("testOnSpeakers":false,"echo":"on","inputDb":0.0,"outputDb":0.0,"health":null,"restarts":0})",
                            R"({"version":"2.6.0","installing":false,"error":null})"));
}

TEST_F(CommandsTest, DevicesLeaveTheCableOutOfTheMicrophones) {
  // The usual simulated set plus a headset, with the cable's recording side as the default
  // microphone. It is dropped from the inputs, and the real microphone is marked default instead.
  devices.usual();
  devices.default_mic(u"cable-rec");
  devices.output(u"head", "Headset (BT)", testing::form_factor::Headset);
  EXPECT_EQ(call("list_devices"),
            std::string(R"js({"inputs":[{"id":"mic","name":"Microphone (USB Audio)","isDefault":true,"isSpeakers":false,"isCable":false}],)js"
                        R"js("outputs":[{"id":"spk","name":"Speakers (Realtek(R) Audio)","isDefault":true,"isSpeakers":true,"isCable":false},)js"
                        R"js({"id":"hp","name":"Headphones (WH-1000)","isDefault":false,"isSpeakers":false,"isCable":false},)js"
                        R"js({"id":"cable-play","name":"CABLE Input (VB-Audio Virtual Cable)","isDefault":false,"isSpeakers":true,"isCable":true},)js"
                        R"js({"id":"head","name":"Headset (BT)","isDefault":false,"isSpeakers":false,"isCable":false}]})js"));
}

TEST_F(CommandsTest, DevicesWithOnlyTheCableAndListingFailures) {
  // With only the cable present, the inputs list is empty; the cable's recording side is never
  // offered as a fallback.
  devices.mic(u"cable-rec", "CABLE Output (VB-Audio Virtual Cable)");
  devices.output(u"cable-play", "CABLE Input (VB-Audio Virtual Cable)");
  devices.default_mic(u"cable-rec");
  EXPECT_EQ(call("list_devices"),
            std::string(R"js({"inputs":[],"outputs":[{"id":"cable-play","name":"CABLE Input (VB-Audio Virtual Cable)",)js"
                        R"js("isDefault":false,"isSpeakers":true,"isCable":true}]})js"));

  // A single listing failure. The expected error is produced by the same formatter, so only the
  // wording path is tested.
  devices.sim->failures().set(qm_win::sim::Call::EnumAudioEndpoints, {.code = qm_win::layer::hresult(0x80070005), .times = 1});
  auto failed = call("list_devices");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), qm_win::WindowsError::from(qm_win::layer::hresult(0x80070005)).text());
}

TEST_F(CommandsTest, AppInfoAndDismissingTheCrash) {
  unseen = true;
  std::string windows = windows_version();
  std::string installed = is_installed() ? "true" : "false";
  // Built with the same JSON writer the command uses, so only the values are under test;
  // `canLaunchAtLogin` follows whether this copy is installed.
  auto expected = [&](bool crash) {
    json::Writer out(json::Writer::Style::Compact);
    out.begin_object().key("version").string(version_text).key("release").string("Linux v2.5 Beta");
    out.key("windows").string(windows).key("unseenCrash").boolean(crash).key("feedbackConfigured").boolean(true);
    out.key("supportEmail").string("support@quellmark.app").key("canLaunchAtLogin").boolean(is_installed());
    out.key("logProblem").string(std::nullopt);
    out.key("highQualityIncluded").boolean(high_included);
    out.end_object();
    return out.take();
  };
  EXPECT_EQ(call("app_info"), expected(true));
  // Dismissing runs the marker once and clears the fixture's flag, so the next answer has no
  // unseen crash.
  EXPECT_EQ(call("dismiss_crash"), std::string("null"));
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(call("app_info"), expected(false));
  // A copy without the High weights says so, for the page to show High as not included.
  high_included = false;
  EXPECT_EQ(call("app_info"), expected(false));
}

// Without replacements the crash facts come from the data folder's "crashes" and its "seen" marker.
TEST(AppInfoSources, TheRunningProgramsCrashFilesAndMarker) {
  TestFolder folder;
  // Points the default data folder at the test folder for as long as this test runs.
  testing::ScopedEnv data("QUELLMARK_DATA_DIR", folder.path().string());
  auto shell = std::make_shared<RecordingShell>();
  auto runtime = std::make_shared<TaskRuntime>(1, 1);
  CommandDispatcher dispatcher{shell, runtime};
  // No sources are given, so the defaults read the crash folder and write its marker.
  register_app_commands(dispatcher);
  auto unseen = [&] {
    auto info = dispatcher.call("app_info", "");
    EXPECT_TRUE(info);
    return info && info->find(R"("unseenCrash":true)") != std::string::npos;
  };
  EXPECT_FALSE(unseen());  // no crash folder, no marker
  std::filesystem::create_directories(folder / "crashes");
  // A report file in the crash folder makes a crash unseen until the `seen` marker is written.
  testing::write_text(folder / "crashes" / "panic-1.txt", "failure");
  EXPECT_TRUE(unseen());
  EXPECT_EQ(dispatcher.call("dismiss_crash", ""), CommandResult(std::string("null")));
  EXPECT_TRUE(std::filesystem::exists(folder / "crashes" / "seen"));
  EXPECT_FALSE(unseen());
  runtime->shutdown();
}

TEST(AppInfoSources, ALogThatCouldNotBeOpenedIsSaid) {
  auto shell = std::make_shared<RecordingShell>();
  auto runtime = std::make_shared<TaskRuntime>(1, 1);
  CommandDispatcher dispatcher{shell, runtime};
  AppCommandSources sources;
  // Fixed at registration, unlike the other sources, which are asked afresh on every call.
  sources.log_problem = "/x/logs: Permission denied (os error 13)";
  register_app_commands(dispatcher, sources);
  auto info = dispatcher.call("app_info", "");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find(R"x(,"logProblem":"/x/logs: Permission denied (os error 13)",)x"), std::string::npos) << *info;
  runtime->shutdown();
}

TEST_F(CommandsTest, OpenLinkTable) {
  struct Case {
    std::string args;
    CommandResult want;
    std::string opened;
  };
  const std::string data = (folder / "data").string();
  // Names are matched exactly, so a different case, an unknown name or an empty name is refused.
  // The number 7 is refused and described as a floating point value, because the JSON reader types
  // every number that way.
  const Case cases[] = {
      {R"({"which":"logs"})", std::string("null"), data},
      {R"({"which":"reports"})", std::string("null"), (folder / "data" / "reports").string()},
      {R"({"which":"cable-donate"})", std::string("null"), "https://shop.vb-audio.com/en/win-apps/11-vb-cable.html"},
      {R"({"which":"Logs"})", qm_core::fail("unknown link Logs"), ""},
      {R"({"which":"crashes"})", qm_core::fail("unknown link crashes"), ""},
      {R"({"which":""})", qm_core::fail("unknown link "), ""},
      {R"({"which":7})", qm_core::fail("invalid args `which` for command `open_link`: invalid type: floating point `7.0`, expected a string"), ""},
      {R"({})", qm_core::fail("command open_link missing required key which"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    opened.clear();
    EXPECT_EQ(call("open_link", c.args), c.want);
    if (c.opened.empty()) {
      EXPECT_TRUE(opened.empty());
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    }
  }
  // Opening the reports folder created it first.
  EXPECT_TRUE(std::filesystem::is_directory(folder / "data" / "reports"));

  // Nothing could open it: the folders say so, the shop page still answers null.
  open_fails = true;
  // With the opener failing, folders answer with the folder-not-opened sentence, while the shop
  // page still answers null; the opener is tried in every row.
  const Case refused[] = {
      {R"({"which":"logs"})", qm_core::fail("No app could open the folder " + data + ". Open it in your file manager."), data},
      {R"({"which":"reports"})",
       qm_core::fail("No app could open the folder " + (folder / "data" / "reports").string() + ". Open it in your file manager."),
       (folder / "data" / "reports").string()},
      {R"({"which":"cable-donate"})", std::string("null"), "https://shop.vb-audio.com/en/win-apps/11-vb-cable.html"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    opened.clear();
    EXPECT_EQ(call("open_link", c.args), c.want);
    EXPECT_EQ(opened, std::vector<std::string>{c.opened});
  }
}

// "last-report" opens the newest report's own folder: a real folder named "report-…", never a link or a file.
TEST_F(CommandsTest, OpenLinkLastReport) {
  const auto reports = folder / "data" / "reports";
  auto last = [&] {
    opened.clear();
    EXPECT_EQ(call("open_link", R"({"which":"last-report"})"), std::string("null"));
    return opened.empty() ? std::string() : opened.back();
  };
  std::filesystem::create_directories(reports);
  // With no report folders, the reports folder itself is opened.
  EXPECT_EQ(last(), reports.string());
  std::filesystem::create_directories(reports / "report-2026-01-01T10-00-00Z");
  std::filesystem::create_directories(reports / "report-2026-01-02T10-00-00Z");
  std::filesystem::create_directories(folder / "elsewhere");
  // A link and a plain file whose names sort after the real folders must be passed over; only real
  // directories count.
  std::filesystem::create_directory_symlink(folder / "elsewhere", reports / "report-2027-link");
  testing::write_text(reports / "report-2028-file", "");
  // The later of the two real report folders is the one opened.
  EXPECT_EQ(last(), (reports / "report-2026-01-02T10-00-00Z").string());
}

TEST_F(CommandsTest, UnknownNamesAndNotYetBuiltCommandsAreRefused) {
  // Commands of other modules are not registered here, and the lookup is exact: case and a
  // trailing space matter, and the empty name is unknown too.
  for (std::string name : {"install_cable", "cable_registered", "open_cable_download", "send_feedback",
                           "install_update", "tutorial_seen", "GET_STATE", "get_state ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name), CommandResult(qm_core::fail("Command " + name + " not found")));
  }
}

TEST_F(CommandsTest, QuitAppStopsTheControllerFlushesAndExitsOnce) {
  qm_core::log::ScopedCapture log;
  shell->manage(state);
  // The end signal is shared with the thread below, which finishes it once any command arrives.
  auto end = state->controller_end;
  auto receiver = std::make_shared<CommandReceiver>(std::move(rx));
  // A minimal controller loop: it waits in 100 ms slices until a command arrives, then signals its
  // end.
  state->controller_thread = std::thread([receiver, end] {
    while (receiver->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)).kind !=
           Received::Kind::Command) {
    }
    end->finish();
  });
  EXPECT_EQ(call("quit_app"), std::string("null"));
  // A second quit is answered too, but it must not exit again.
  EXPECT_EQ(call("quit_app"), std::string("null"));
  // The exit is requested asynchronously; the wait is bounded at 20 seconds and expects exit code
  // 0.
  ASSERT_EQ(shell->wait_for_exit(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(end->finished());
  EXPECT_EQ(shell->exit_codes(), std::vector<int>{0});
  int quitting = 0;
  for (const auto& line : log.sink().lines()) quitting += line.message == "Quitting" ? 1 : 0;
  // Both calls log the message, though only one exit is recorded.
  EXPECT_EQ(quitting, 2);
  // Quitting joins the controller thread and takes it out of the state.
  EXPECT_FALSE(state->controller_thread.has_value());
}

}  // namespace
}  // namespace qm_app
