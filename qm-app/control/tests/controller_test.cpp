/*
 * Tests for the controller loop, driven by `ControllerRig` on a fake clock. They cover the audio
 * plan chosen from settings and endpoints, call detection and its 3 s hold, retry delays,
 * restarts, plan changes, the published levels and health, the loop's timing and its endings. Each
 * test builds simulated endpoints, schedules device changes, failures and commands at simulated
 * seconds, and runs the controller to its shutdown. It then compares session configs, start times,
 * log lines, status snapshots and tooltips with expected values. The timelines rely on a pass
 * every 100 ms from 0.1 s, call checks every 300 ms and health checks every second from 0.1 s.
 */
#include "qm-app/control/controller.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "qm-app/control/tests/controller_rig.hpp"
#include "qm-core/fatal.hpp"
#include "qm-win/pulse_backend.hpp"
#include "qm-win/windows_error.hpp"

namespace qm_app {
namespace {

using testing::ControllerRig;
using testing::FakeSessionFactory;
using testing::describe;
using testing::secs;
using testing::SimDevices;
namespace ff = testing::form_factor;

// The plan text logged when no app is recording from the cable.
constexpr std::string_view standby_text = "standby, waiting for an app to use the cable";

// Each case sets endpoints and settings and, optionally, another app recording from "cable-rec",
// then runs until 0.5 s. Only the first pass's plan is expected: its logged name, and the one
// session config (through `describe`) or none. Kind 0, 1 and 2 follow the standard, high and
// low-power qualities, and kind 3 is the original-microphone plan.
TEST(ControllerPlan, TableOfSettingsEndpointsAndCalls) {
  struct Case {
    std::string what;
    std::function<void(SimDevices&)> devices;
    std::function<void(Settings&)> settings;
    bool app_on_cable;
    std::string plan;    // the last "Audio plan: " text
    std::string config;  // the session started, or empty for none
  };
  auto usual = [](SimDevices& d) { d.usual(); };
  auto keep = [](Settings&) {};
  const Case cases[] = {
      {"defaults in a call", usual, keep, true, "noise suppression", "in=default out=[cable-play] ref=spk echo=1 kind=0"},
      {"defaults without a call", usual, keep, false, std::string(standby_text), ""},
      {"off in a call", usual, [](Settings& s) { s.enabled = false; }, true, "original microphone",
       "in=default out=[cable-play] ref=none echo=0 kind=3"},
      {"off without a call", usual, [](Settings& s) { s.enabled = false; }, false, std::string(standby_text), ""},
      {"no apps output", usual, [](Settings& s) { s.appsOutput = "none"; }, true, std::string(standby_text), ""},
      {"no apps output, off", usual, [](Settings& s) { s.appsOutput = "none"; s.enabled = false; }, true, "idle", ""},
      {"apps output that is no cable", usual, [](Settings& s) { s.appsOutput = "hp"; }, false, "noise suppression",
       "in=default out=[hp] ref=spk echo=1 kind=0"},
      {"apps output not listed", usual, [](Settings& s) { s.appsOutput = "gone"; }, false, "noise suppression",
       "in=default out=[gone] ref=spk echo=1 kind=0"},
      {"test audio", usual, [](Settings& s) { s.testAudio = true; }, false, "noise suppression",
       "in=default out=[cable-play,spk] ref=spk echo=1 kind=0"},
      {"test audio, off", usual, [](Settings& s) { s.testAudio = true; s.enabled = false; }, false,
       "original microphone", "in=default out=[cable-play,spk] ref=none echo=0 kind=3"},
      {"test audio without apps output", usual, [](Settings& s) { s.testAudio = true; s.appsOutput = "none"; }, false,
       "noise suppression", "in=default out=[spk] ref=spk echo=1 kind=0"},
      {"chosen microphone is the cable", usual, [](Settings& s) { s.input = "cable-rec"; }, true, "noise suppression",
       "in=default out=[cable-play] ref=spk echo=1 kind=0"},
      {"chosen microphone", [](SimDevices& d) { d.usual(); d.mic(u"mic2", "Headset Microphone"); },
       [](Settings& s) { s.input = "mic2"; }, true, "noise suppression", "in=mic2 out=[cable-play] ref=spk echo=1 kind=0"},
      {"chosen microphone unplugged", usual, [](Settings& s) { s.input = "mic2"; }, true, "noise suppression",
       "in=default out=[cable-play] ref=spk echo=1 kind=0"},
      {"the cable is the default microphone",
       [](SimDevices& d) { d.usual(); d.mic(u"mic2", "Line In"); d.default_mic(u"cable-rec"); }, keep, true,
       "noise suppression", "in=mic out=[cable-play] ref=spk echo=1 kind=0"},
      {"only the cable records", [](SimDevices& d) { d.mic(u"cable-rec", "CABLE Output (VB-Audio Virtual Cable)");
                                                    // Only a cable records, and the cable's recording
                                                    // side is never used as the microphone, so noise
                                                    // suppression gives way to the no-microphone plan.
                                                    d.output(u"cable-play", "CABLE Input (VB-Audio Virtual Cable)"); },
       keep, true, "no microphone", ""},
      {"only the cable records, off", [](SimDevices& d) { d.mic(u"cable-rec", "CABLE Output (VB-Audio Virtual Cable)"); },
       [](Settings& s) { s.enabled = false; }, true, "idle", ""},
      {"no cable installed", [](SimDevices& d) { d.mic(u"mic", "Mic"); d.output(u"spk", "Speakers"); }, keep, false,
       std::string(standby_text), ""},
      {"no cable installed, off", [](SimDevices& d) { d.mic(u"mic", "Mic"); d.output(u"spk", "Speakers"); },
       [](Settings& s) { s.enabled = false; }, false, "idle", ""},
      {"high quality without echo", usual, [](Settings& s) { s.quality = "high"; s.echo = false; }, true,
       "noise suppression", "in=default out=[cable-play] ref=spk echo=0 kind=1"},
      {"unknown quality", usual, [](Settings& s) { s.quality = "Ultra"; }, true, "noise suppression",
       "in=default out=[cable-play] ref=spk echo=1 kind=0"},
      {"low power", usual, [](Settings& s) { s.quality = "LOW-power"; }, true, "noise suppression",
       "in=default out=[cable-play] ref=spk echo=1 kind=2"},
      // Without a default microphone the first one that is no cable is taken by its id.
      {"no speakers", [](SimDevices& d) { d.mic(u"mic", "Mic"); d.mic(u"cable-rec", "CABLE Output (VB-Audio Virtual Cable)");
                                         // With no speakers, test audio adds no second output and
                                         // there is no echo reference, so echo is 0.
                                         d.output(u"cable-play", "CABLE Input (VB-Audio Virtual Cable)"); },
       [](Settings& s) { s.testAudio = true; }, true, "noise suppression", "in=mic out=[cable-play] ref=none echo=0 kind=0"},
      {"speakers not the default: the first that is no cable",
       [](SimDevices& d) { d.usual(); d.default_output(u"cable-play"); }, keep, true, "noise suppression",
       "in=default out=[cable-play] ref=spk echo=1 kind=0"},
      {"the cable input is preferred among cables",
       [](SimDevices& d) {
         // Two outputs look like cables, and the one named as the cable's input is taken even
         // though its letters differ in case.
         d.mic(u"mic", "Mic");
         d.mic(u"cable-rec", "CABLE Output (VB-Audio Virtual Cable)");
         d.output(u"cable16", "VB-Audio Virtual Cable 16ch");
         d.output(u"cable-play", "Cable INPUT (VB-Audio Virtual Cable)");
       },
       keep, true, "noise suppression", "in=mic out=[cable-play] ref=none echo=0 kind=0"},
  };
  // Each case gets a fresh rig, so sessions and log lines never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerRig rig;
    c.devices(rig.devices);
    if (c.app_on_cable) rig.devices.other_app(u"cable-rec", true);
    Settings settings;
    c.settings(settings);
    rig.shutdown_at(0.5);
    rig.run(settings);
    // The loop starts from the idle plan, so staying idle logs no change.
    auto plans = rig.lines("Audio plan: ");
    // The loop starts from the idle plan, so no plan line means idle. At most one plan change fits
    // in 0.5 s.
    EXPECT_EQ(plans.empty() ? "Audio plan: idle" : plans.back(), "Audio plan: " + c.plan);
    EXPECT_LE(plans.size(), 1u);
    auto configs = rig.sessions->configs();
    if (c.config.empty()) {
      EXPECT_TRUE(configs.empty());
    } else {
      ASSERT_EQ(configs.size(), 1u);
      EXPECT_EQ(describe(configs[0]), c.config);
      // Every started config carries the same fixed values: the rig's models folder, a 30 ms
      // render buffer, the CPU and no verbose output.
      EXPECT_EQ(configs[0].models_dir, "/models");
      EXPECT_EQ(configs[0].render_buffer_ms, 30u);
      EXPECT_EQ(configs[0].device, qm_core::DeviceChoice::Cpu);
      EXPECT_FALSE(configs[0].verbose);
    }
    // Any session started must have been stopped by the shutdown.
    EXPECT_EQ(rig.sessions->running(), 0);
  }
}

// A call is held for 3 s after the last sighting; exactly 3 s still counts.
TEST(ControllerCalls, TheInCallHoldEndsJustAfterThreeSeconds) {
  // The call is last seen at 1.0 s. The check at 4.0 s is exactly 3 s later and still counts as a
  // call, so the session is still running at 4.05 s. The check at 4.3 s ends the call, so by 4.35
  // s the session is stopped and the plan is standby.
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  // Passes every 100 ms from 0.1 s; checks every 300 ms (the first pass at or after 250 ms): 0.1, 0.4,
  // 0.7, 1.0, ... The last sighting is at 1.0 s.
  rig.at(1.05, [&] { rig.devices.other_app(u"cable-rec", false); });
  int at_boundary = -1;
  int after = -1;
  bool in_call_at_boundary = false;
  rig.at(4.05, [&] {
    at_boundary = rig.sessions->running();
    in_call_at_boundary = rig.now().inCall;
  });
  rig.at(4.35, [&] { after = rig.sessions->running(); });
  rig.shutdown_at(4.5);
  rig.run({});
  EXPECT_EQ(at_boundary, 1);
  EXPECT_TRUE(in_call_at_boundary);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(rig.lines("Audio plan: "),
            (std::vector<std::string>{"Audio plan: noise suppression", "Audio plan: standby, waiting for an app to use the cable"}));
  EXPECT_FALSE(rig.now().inCall);
  EXPECT_EQ(rig.now().state, RunState::Standby);
}

// The count of apps on the cable fails from the start. The failure is treated as a call, so a
// session starts although no app is set on the cable. The warning carries the Windows error's
// text.
TEST(ControllerCalls, AFailedCountCountsAsACall) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.sim->failures().set(qm_win::sim::Call::ActivateSessionManager, {.code = qm_win::layer::E_UNEXPECTED});
  rig.shutdown_at(0.5);
  rig.run({});
  EXPECT_EQ(rig.sessions->configs().size(), 1u);
  auto warnings = rig.lines("Couldn't tell whether an app is using the cable: ");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "Couldn't tell whether an app is using the cable: " +
                             qm_win::WindowsError::from(qm_win::layer::E_UNEXPECTED).text());
}

// While the count keeps failing (the sound server is down) the warning is logged once; its end once.
TEST(ControllerCalls, ARepeatedCountFailureIsLoggedOnceAndSoIsItsEnd) {
  // The count fails up to 2.05 s and again from 3.05 s. Despite checks every 300 ms, each failing
  // stretch logs one warning, making two, and the recovery between them logs one line.
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.sim->failures().set(qm_win::sim::Call::ActivateSessionManager, {.code = qm_win::layer::E_UNEXPECTED});
  rig.at(2.05, [&] { rig.devices.sim->failures().clear(qm_win::sim::Call::ActivateSessionManager); });
  rig.at(3.05, [&] {
    rig.devices.sim->failures().set(qm_win::sim::Call::ActivateSessionManager, {.code = qm_win::layer::E_UNEXPECTED});
  });
  rig.shutdown_at(4);
  rig.run({});
  EXPECT_EQ(rig.lines("Couldn't tell whether an app is using the cable: ").size(), 2u);
  EXPECT_EQ(rig.lines("Can tell again whether an app is using the cable"),
            std::vector<std::string>{"Can tell again whether an app is using the cable"});
}

// The throttling opt-out fails on every call, yet only one warning is logged and the session still
// starts.
TEST(ControllerStart, ARefusedThrottlingOptOutIsAWarningAndTheLoopRuns) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.devices.sim->failures().set(qm_win::sim::Call::SetProcessPowerThrottling, {});
  rig.shutdown_at(0.5);
  rig.run({});
  auto warnings = rig.lines("process power throttling opt-out failed: ");
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(rig.sessions->configs().size(), 1u);
}

// High without its weights runs Standard and logs it once; the status carries no error message for it (the
// page shows it as a note from app_info), and its engine names what runs.
TEST(ControllerStart, HighWithoutItsWeightsRunsStandardAndLogsItOtherChoicesAreLeftAlone) {
  // Only "high" without its weights is replaced by Standard, and that is logged once. Every case's
  // two configs use the same kind, the engine label names the kind that runs, and the status
  // carries no message.
  struct Case {
    const char* quality;
    bool high_weights;
    qm_core::EngineKind kind;
    bool replaced;
  };
  const Case cases[] = {
      {"high", false, qm_core::EngineKind::Standard, true},
      {"high", true, qm_core::EngineKind::High, false},
      {"standard", false, qm_core::EngineKind::Standard, false},
      {"low-power", false, qm_core::EngineKind::LowPower, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.quality) + (c.high_weights ? " with" : " without") + " the High weights");
    ControllerRig rig;
    std::vector<std::string> asked;
    rig.setup.has_weights = [&](qm_core::EngineKind kind, const std::filesystem::path& models) {
      asked.push_back(models.string());
      return kind != qm_core::EngineKind::High || c.high_weights;
    };
    rig.devices.usual();
    rig.devices.other_app(u"cable-rec", true);
    // A later restart asks again and logs nothing new.
    rig.at(0.3, [&] { rig.sessions->last()->set_error("device lost"); });
    rig.shutdown_at(2.5);
    Settings settings;
    settings.quality = c.quality;
    rig.run(settings);
    auto configs = rig.sessions->configs();
    ASSERT_EQ(configs.size(), 2u);
    for (const auto& config : configs) EXPECT_EQ(config.kind, c.kind);
    EXPECT_EQ(rig.now().state, RunState::On);
    EXPECT_EQ(rig.now().message, std::nullopt);
    EXPECT_EQ(rig.now().engine, testing::fake_engine_label(c.kind));
    EXPECT_EQ(rig.lines("The High quality weights are not in ").size(), c.replaced ? 1u : 0u);
    if (std::string_view(c.quality) == "high") EXPECT_EQ(asked, (std::vector<std::string>{"/models", "/models"}));
  }
}

// Every start fails. Attempts come at 0.1, 1.1, 3.1, 7.1, 15.1 and 23.1 s: gaps of 1, 2, 4 and 8
// s, then 8 s again. Each sample 50 ms after a failure shows the full delay for the next try.
TEST(ControllerRetry, DelaysOneTwoFourEightEightWithTheMessage) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.sessions->fail_always("no engine");
  std::vector<std::string> messages;
  for (double t : {0.15, 1.15, 3.15, 7.15, 15.15, 23.15}) {
    rig.at(t, [&] { messages.push_back(rig.now().message.value_or("")); });
  }
  rig.shutdown_at(25);
  rig.run({});
  std::vector<std::chrono::steady_clock::duration> want;
  for (double t : {0.1, 1.1, 3.1, 7.1, 15.1, 23.1}) want.push_back(secs(t));
  EXPECT_EQ(rig.sessions->start_times(), want);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Could not start: no engine. Retrying in 1 s.", "Could not start: no engine. Retrying in 2 s.",
                          "Could not start: no engine. Retrying in 4 s.", "Could not start: no engine. Retrying in 8 s.",
                          "Could not start: no engine. Retrying in 8 s.", "Could not start: no engine. Retrying in 8 s."}));
  EXPECT_EQ(rig.lines("Could not start: ").size(), 6u);
  // "starting" before every attempt, the error after it: the tooltip follows each change.
  std::vector<std::string> tooltips;
  // Each attempt changes the run state twice, to starting and then to error. Since `update_status`
  // posts only on a change of state, every attempt adds exactly these two tooltips.
  for (int i = 0; i < 6; ++i) {
    tooltips.push_back("Quellmark Beta: starting");
    tooltips.push_back("Quellmark Beta: needs attention");
  }
  EXPECT_EQ(rig.tooltip_log(), tooltips);
}

// The wait counts down: the message never names more seconds than are left.
TEST(ControllerRetry, TheWaitCountsDown) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.sessions->fail_always("no engine");
  std::vector<std::string> messages;
  // Failed at 0.1, 1.1 and 3.1; the next try at 7.1.
  for (double t : {3.15, 4.15, 5.25, 6.15, 7.05}) {
    rig.at(t, [&] { messages.push_back(rig.now().message.value_or("")); });
  }
  // The shutdown at 7.06 s comes before the 7.1 s attempt, so only three failures are logged.
  rig.shutdown_at(7.06);
  rig.run({});
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Could not start: no engine. Retrying in 4 s.", "Could not start: no engine. Retrying in 3 s.",
                          "Could not start: no engine. Retrying in 2 s.", "Could not start: no engine. Retrying in 1 s.",
                          "Could not start: no engine. Retrying in 1 s."}));
  EXPECT_EQ(rig.lines("Could not start: ").size(), 3u);
  // The same rounding applied directly: 0.2 s and 0 s give 1, and exactly 2 s gives 2.
  EXPECT_EQ(retry_message("x", secs(0.2)), "Could not start: x. Retrying in 1 s.");
  EXPECT_EQ(retry_message("x", secs(0)), "Could not start: x. Retrying in 1 s.");
  EXPECT_EQ(retry_message("x", secs(2.0)), "Could not start: x. Retrying in 2 s.");
}

// Without a sound server nothing can be listed: the page is told that, not that the microphone is missing.
// Once the server answers, the plan starts as usual.
TEST(ControllerEndpoints, NoSoundServerIsSaidAsSuch) {
  // Listing fails with the sound server's not-running code, so the status is an error with the
  // no-sound-server message rather than the no-microphone one. Once listing works again from 0.6
  // s, the next pass starts the session and the message is cleared.
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.devices.sim->failures().set(qm_win::sim::Call::EnumAudioEndpoints,
                                  {.code = qm_win::pulse::AUDCLNT_E_SERVICE_NOT_RUNNING});
  std::optional<Status> without;
  rig.at(0.55, [&] { without = rig.now(); });
  rig.at(0.6, [&] { rig.devices.sim->failures().clear(qm_win::sim::Call::EnumAudioEndpoints); });
  rig.shutdown_at(2.5);
  rig.run({});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->state, RunState::Error);
  EXPECT_EQ(without->message, "Quellmark can't reach your audio: the sound server is not running.");
  EXPECT_EQ(rig.now().state, RunState::On);
  EXPECT_EQ(rig.now().message, std::nullopt);
  EXPECT_EQ(rig.sessions->configs().size(), 1u);
}

TEST(ControllerRetry, BackToOneSecondAfterASuccessOrAPlanChange) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  // Fails at 0.1 and 1.1, starts at 3.1; a session error restarts it 500 ms after the next health check
  // (4.1): fails at 4.6, so the next try comes 1 s later, at 5.6 (started).
  rig.sessions->fail_next("a");
  rig.sessions->fail_next("b");
  rig.at(3.5, [&] { rig.sessions->last()->set_error("device lost"); rig.sessions->fail_next("c"); });
  // Two failures after a plan change at 8.05 (quality): 8.05 and 9.05 fail, 10.05 ... the delay is 1 s
  // after the change, not the 2 s the earlier failures would have led to.
  rig.at(8.0, [&] { rig.sessions->fail_next("d"); rig.sessions->fail_next("e"); });
  Settings high;
  high.quality = "high";
  rig.send_at(8.05, ControllerCommand::update_settings(high));
  rig.shutdown_at(12);
  rig.run({});
  std::vector<std::chrono::steady_clock::duration> want;
  // 0.1 and 1.1 s fail and 3.1 s starts. After the restart, 4.6 s fails and 5.6 s starts 1 s
  // later. The plan change at 8.05 s starts at once and fails, 9.05 s fails, and 11.05 s comes 2 s
  // after that and starts.
  for (double t : {0.1, 1.1, 3.1, 4.6, 5.6, 8.05, 9.05, 11.05}) want.push_back(secs(t));
  EXPECT_EQ(rig.sessions->start_times(), want);
  EXPECT_EQ(rig.lines("Restarting: "), std::vector<std::string>{"Restarting: device lost"});
  // Only the session error counts as a restart. Failed starts and the plan change do not.
  EXPECT_EQ(rig.now().restarts, 1u);
  EXPECT_EQ(rig.now().state, RunState::On);
  EXPECT_EQ(rig.now().engine, "fake high");
}

// The default microphone changes at 2.35 s. The session follows the default, so the change is seen
// at the 3.1 s health check and the session restarts 500 ms later. While it restarts, the state
// stays On and only the message tells why.
TEST(ControllerRestart, AChangeOfTheFollowedDefaultMicrophone) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.mic(u"mic2", "Headset Microphone");
  rig.devices.other_app(u"cable-rec", true);
  rig.at(2.35, [&] { rig.devices.default_mic(u"mic2"); });
  std::optional<Status> restarted;
  rig.at(3.15, [&] { restarted = rig.now(); });
  rig.shutdown_at(4);
  rig.run({});
  // Started at 0.1; health checks at 1.1, 2.1, 3.1: the change is seen at 3.1, the new start at 3.6.
  std::vector<std::chrono::steady_clock::duration> want{secs(0.1), secs(3.6)};
  EXPECT_EQ(rig.sessions->start_times(), want);
  EXPECT_EQ(rig.lines("Restarting: "), std::vector<std::string>{"Restarting: the default microphone changed"});
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->restarts, 1u);
  EXPECT_EQ(restarted->message, "Restarted because the default microphone changed.");
  EXPECT_EQ(restarted->state, RunState::On);  // a restart keeps the state until the next start
  EXPECT_EQ(rig.lines("Audio plan: ").size(), 1u);  // no plan change
  Status last = rig.now();
  EXPECT_EQ(last.restarts, 1u);
  EXPECT_EQ(last.state, RunState::On);
  EXPECT_EQ(last.message, std::nullopt);
}

// With "mic" chosen by id, a change of the default is ignored: one session and no restart.
TEST(ControllerRestart, NotForAChosenMicrophone) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.mic(u"mic2", "Headset Microphone");
  rig.devices.other_app(u"cable-rec", true);
  rig.at(1.5, [&] { rig.devices.default_mic(u"mic2"); });
  rig.shutdown_at(4);
  Settings chosen;
  chosen.input = "mic";
  rig.run(chosen);
  EXPECT_EQ(rig.sessions->configs().size(), 1u);
  EXPECT_TRUE(rig.lines("Restarting: ").empty());
  EXPECT_EQ(rig.now().restarts, 0u);
}

// Listings that fail keep last second's endpoints: the plan and the running session stay.
TEST(ControllerEndpoints, AFailedListingKeepsLastSecondsEndpoints) {
  // From 1.5 s either listing call fails. The endpoints from the last good listing stay in use, so
  // the plan, the one session and the in-call flag are unchanged at 3.55 s.
  for (auto call : {qm_win::sim::Call::EnumAudioEndpoints, qm_win::sim::Call::CreateDeviceEnumerator}) {
    SCOPED_TRACE(static_cast<int>(call));
    ControllerRig rig;
    rig.devices.usual();
    rig.devices.other_app(u"cable-rec", true);
    rig.at(1.5, [&] { rig.devices.sim->failures().set(call, {.code = qm_win::layer::E_UNEXPECTED}); });
    std::optional<Status> during;
    rig.at(3.55, [&] { during = rig.now(); });
    rig.shutdown_at(3.6);
    rig.run({});
    EXPECT_EQ(rig.lines("Audio plan: "), std::vector<std::string>{"Audio plan: noise suppression"});
    EXPECT_EQ(rig.sessions->configs().size(), 1u);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->state, RunState::On);
    EXPECT_TRUE(during->inCall);
  }
}

// The chosen microphone unplugged: the plan follows the default; plugged back: the chosen one again.
// Both are plan changes, not restarts.
TEST(ControllerEndpoints, AChosenMicrophoneUnpluggedAndPluggedBackChangesThePlan) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.mic(u"mic2", "Headset Microphone");
  rig.devices.other_app(u"cable-rec", true);
  // State 4 is not the active state, so the chosen microphone counts as gone and the plan falls
  // back to the default. Once it is active again, the plan returns to it. That makes three plans
  // and no restarts.
  rig.at(1.55, [&] { rig.devices.sim->endpoint(u"mic2").state = 4; });  // unplugged
  rig.at(3.55, [&] { rig.devices.sim->endpoint(u"mic2").state = qm_win::layer::DEVICE_STATE_ACTIVE; });
  rig.shutdown_at(5);
  Settings chosen;
  chosen.input = "mic2";
  rig.run(chosen);
  std::vector<std::string> inputs;
  for (const auto& c : rig.sessions->configs()) inputs.push_back(c.input.value_or("default"));
  EXPECT_EQ(inputs, (std::vector<std::string>{"mic2", "default", "mic2"}));
  EXPECT_EQ(rig.lines("Audio plan: ").size(), 3u);
  EXPECT_TRUE(rig.lines("Restarting: ").empty());
  EXPECT_EQ(rig.now().restarts, 0u);
}

// The chosen microphone unplugged mid-second: its session fails, the endpoints are listed again at once
// and the default microphone's session starts in the next pass, with no restart and its delay.
TEST(ControllerEndpoints, AFailedSessionsLostMicrophoneIsReplacedInTheNextPass) {
  // The unplug and the session error land together at 1.35 s. The next pass at 1.4 s starts on the
  // default (input absent) without the 500 ms restart delay and without counting a restart.
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.mic(u"mic2", "Headset Microphone");
  rig.devices.other_app(u"cable-rec", true);
  rig.at(1.35, [&] {
    rig.devices.sim->endpoint(u"mic2").state = 4;  // unplugged
    rig.sessions->last()->set_error("microphone capture: the device was removed or reconfigured");
  });
  rig.shutdown_at(2);
  Settings chosen;
  chosen.input = "mic2";
  rig.run(chosen);
  EXPECT_EQ(rig.sessions->start_times(), (std::vector<std::chrono::steady_clock::duration>{secs(0.1), secs(1.4)}));
  ASSERT_EQ(rig.sessions->configs().size(), 2u);
  EXPECT_EQ(rig.sessions->configs()[1].input, std::nullopt);
  EXPECT_TRUE(rig.lines("Restarting: ").empty());
}

// A default microphone that cannot be read at the start is remembered as none: once it can be read,
// that is a change of the default and the session restarts on it.
TEST(ControllerRestart, ADefaultMicrophoneUnreadableAtTheStartIsWatchedAsNone) {
  // The wrapper makes the default-microphone query fail once, right after the first start
  // succeeds, so the default remembered for that session is none. The 1.1 s health check then
  // reads a real default, which differs, and the session restarts at 1.6 s.
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  // Right after the first start, the one question for the default microphone fails.
  struct FirstStartThen final : SessionFactory {
    std::shared_ptr<FakeSessionFactory> inner;
    std::function<void()> after;
    qm_core::Result<std::unique_ptr<ControllerSession>> start(const qm_win::SessionConfig& config) override {
      auto started = inner->start(config);
      // `std::exchange` empties `after`, so the hook runs after the first successful start only.
      if (started && after) std::exchange(after, nullptr)();
      return started;
    }
  };
  auto sessions = std::make_shared<FirstStartThen>();
  sessions->inner = rig.sessions;
  sessions->after = [&] {
    rig.devices.sim->failures().set(qm_win::sim::Call::GetDefaultAudioEndpoint,
                                    {.code = qm_win::layer::E_UNEXPECTED, .times = 1});
  };
  rig.setup.sessions = sessions;
  rig.shutdown_at(3);
  rig.run({});
  EXPECT_EQ(rig.lines("Restarting: "), std::vector<std::string>{"Restarting: the default microphone changed"});
  // Started at 0.1; the health check at 1.1 finds the default readable; the new start at 1.6.
  std::vector<std::chrono::steady_clock::duration> want{secs(0.1), secs(1.6)};
  EXPECT_EQ(rig.sessions->start_times(), want);
  // Both sessions follow the default, so neither names an input.
  for (const auto& config : rig.sessions->configs()) EXPECT_EQ(config.input, std::nullopt);
  EXPECT_EQ(rig.now().restarts, 1u);
}

// In the original-microphone plan, a session error at 0.5 s restarts 500 ms after the 1.1 s check,
// at 1.6 s. The restart is counted, but the status keeps no message, stays Off with bypass set,
// and carries no health.
TEST(ControllerRestart, ASessionErrorOfThePassThroughPlanCountsButLeavesTheMessage) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.at(0.5, [&] { rig.sessions->last()->set_error("capture stopped"); });
  rig.shutdown_at(2);
  Settings off;
  off.enabled = false;
  rig.run(off);
  EXPECT_EQ(rig.sessions->start_times(), (std::vector<std::chrono::steady_clock::duration>{secs(0.1), secs(1.6)}));
  Status last = rig.now();
  EXPECT_EQ(last.restarts, 1u);
  EXPECT_EQ(last.message, std::nullopt);
  EXPECT_EQ(last.state, RunState::Off);
  EXPECT_TRUE(last.bypass);
  EXPECT_EQ(last.health, std::nullopt);
}

// The processing time is per 10 ms of audio that went through the engine: microphone chunks that only
// waited for their echo reference (the reference chunk then ran the engine) and chunks of another size
// do not thin it out.
TEST(ControllerPublish, ProcessingTimeIsPerTenMillisecondsOfAudio) {
  // The average is the total time over the 10 ms units that went through. In the first two cases,
  // 1920 samples make four units of 480, and 8 ms over four gives 2.0 ms whatever the block count.
  // With no samples, the time is split per block instead (8 ms over 4). Zero blocks give 0.
  struct Case {
    std::uint64_t blocks, total_ns, max_ns, samples;
    double avg_ms;
  };
  const Case cases[] = {
      {8, 8'000'000, 3'000'000, 1920, 2.0},   // four microphone chunks waited; the references ran the engine
      {2, 8'000'000, 4'000'000, 1920, 2.0},   // two 20 ms chunks
      {4, 8'000'000, 3'000'000, 0, 2.0},      // nothing went through: per microphone chunk
      {0, 0, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.devices.usual();
    rig.devices.other_app(u"cable-rec", true);
    rig.at(0.55, [&] {
      auto s = rig.sessions->last();
      s->blocks = c.blocks;
      s->total_ns = c.total_ns;
      s->max_ns = c.max_ns;
      s->samples = c.samples;
    });
    std::optional<Status> seen;
    // The 1.15 s snapshot shows the health published by the 1.1 s check, from the counters set at
    // 0.55 s.
    rig.at(1.15, [&] { seen = rig.now(); });  // health of the check at 1.1
    rig.shutdown_at(1.3);
    rig.run({});
    ASSERT_TRUE(seen && seen->health);
    EXPECT_DOUBLE_EQ(seen->health->processingAvgMs, c.avg_ms) << c.blocks << " blocks, " << c.samples << " samples";
    EXPECT_DOUBLE_EQ(seen->health->processingMaxMs, static_cast<double>(c.max_ns) / 1e6);
  }
}

// The peaks set at 0.55 s are published by the 0.6 s pass and swapped to zero, so the 0.7 s pass
// shows -100 dB. The 1.1 s check gives 8 ms over 4 blocks (no samples) for 2.0 ms average and a
// 3.5 ms maximum. The 480, 4800 and 960 sample counts become 10, 100 and 20 ms, which is 48
// samples per ms. Block counters are swapped out while the dropped count is only read.
TEST(ControllerPublish, LevelsEveryPassHealthEverySecondOnlyForNoiseSuppression) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  std::vector<Status> seen;
  rig.at(0.55, [&] {
    auto s = rig.sessions->last();
    s->input_peak = 0.5f;
    s->output_peak = 0.25f;
    s->blocks = 4;
    s->total_ns = 8'000'000;
    s->max_ns = 3'500'000;
    s->longest_queue = 960;
    s->underrun = 480;
    s->dropped = 4800;
  });
  rig.at(0.65, [&] { seen.push_back(rig.now()); });  // levels of the pass at 0.6
  rig.at(0.75, [&] { seen.push_back(rig.now()); });  // swapped to 0 by the pass at 0.6
  rig.at(1.15, [&] { seen.push_back(rig.now()); });  // health of the check at 1.1
  rig.shutdown_at(1.3);
  rig.run({});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FLOAT_EQ(seen[0].inputDb, peak_to_db(0.5f));
  EXPECT_FLOAT_EQ(seen[0].outputDb, peak_to_db(0.25f));
  EXPECT_EQ(seen[0].health, std::nullopt);
  EXPECT_EQ(seen[1].inputDb, -100.0f);
  ASSERT_TRUE(seen[2].health);
  EXPECT_EQ(*seen[2].health, (Health{2.0, 3.5, 10.0, 100.0, 20.0}));
  EXPECT_EQ(rig.sessions->last()->blocks, 0u);  // swapped out
  EXPECT_EQ(rig.sessions->last()->dropped, 4800u);  // read, not reset

  // In the original-microphone plan, a peak of 1.0 shows as 0 dB. No health is published and the
  // block counter is never swapped.
  ControllerRig plain;
  plain.devices.usual();
  plain.devices.other_app(u"cable-rec", true);
  plain.at(0.55, [&] { plain.sessions->last()->input_peak = 1.0f; plain.sessions->last()->blocks = 4; });
  std::optional<Status> pass_through;
  plain.at(0.65, [&] { pass_through = plain.now(); });
  plain.shutdown_at(2.5);
  Settings off;
  off.enabled = false;
  plain.run(off);
  ASSERT_TRUE(pass_through);
  EXPECT_EQ(pass_through->inputDb, 0.0f);
  EXPECT_EQ(plain.now().health, std::nullopt);
  EXPECT_EQ(plain.sessions->last()->blocks, 4u);  // never swapped
}

// With test audio on and no app on the cable, the session still runs but the in-call flag stays
// false. The status carries the names of the microphone and both outputs, and echo is On with the
// speakers as the output.
TEST(ControllerPublish, OnCarriesTheSessionsNamesAndEchoState) {
  ControllerRig rig;
  rig.devices.usual();
  rig.shutdown_at(0.5);
  Settings test;
  test.testAudio = true;
  rig.run(test);
  // Stopped sessions leave the status as it was.
  Status s = rig.now();
  EXPECT_EQ(s.state, RunState::On);
  EXPECT_EQ(s.engine, "fake standard");
  EXPECT_EQ(s.input, "Microphone (USB Audio)");
  EXPECT_EQ(s.appsOutput, "CABLE Input (VB-Audio Virtual Cable)");
  EXPECT_EQ(s.testOutput, "Speakers (Realtek(R) Audio)");
  EXPECT_TRUE(s.testOnSpeakers);
  EXPECT_EQ(s.echo, EchoState::On);
  EXPECT_FALSE(s.inCall);  // no app on the cable: test audio alone runs the session
  EXPECT_EQ(rig.lines("Started: "),
            std::vector<std::string>{"Started: fake standard | Microphone (USB Audio) -> [CABLE Input (VB-Audio Virtual "
                                     "Cable), Speakers (Realtek(R) Audio)]"});

  // With headphones as the default output, echo is reported as Standby.
  ControllerRig headphones;
  headphones.devices.usual();
  headphones.devices.default_output(u"hp");
  headphones.devices.other_app(u"cable-rec", true);
  headphones.shutdown_at(0.5);
  headphones.run({});
  EXPECT_EQ(headphones.now().echo, EchoState::Standby);
}

// A failed start and a plan change at 2.05 s must not stretch any wait: every requested and actual
// wait on the fake clock is at most 100 ms. More than 40 waits in 5 s shows the loop kept its
// pace, and the clock never overran.
TEST(ControllerLoop, EveryWaitIsAHundredMillisecondsAtMost) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.sessions->fail_next("x");
  Settings off;
  off.enabled = false;
  rig.send_at(2.05, ControllerCommand::update_settings(off));
  rig.shutdown_at(5);
  rig.run({});
  ASSERT_GT(rig.clock->waits().size(), 40u);
  for (const auto& wait : rig.clock->waits()) {
    EXPECT_LE(wait.length, std::chrono::milliseconds(100));
    EXPECT_LE(wait.waited, std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(rig.clock->overran());
}

// The command at 1.234 s starts the new session at exactly 1.234 s, not at the next 100 ms pass,
// and the first session is stopped once.
TEST(ControllerLoop, NewSettingsTakeEffectInTheSamePass) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  Settings low;
  low.quality = "low-power";
  rig.send_at(1.234, ControllerCommand::update_settings(low));
  rig.shutdown_at(2);
  rig.run({});
  ASSERT_EQ(rig.sessions->start_times().size(), 2u);
  EXPECT_EQ(rig.sessions->start_times()[1], secs(1.234));
  EXPECT_EQ(rig.sessions->configs()[1].kind, qm_core::EngineKind::LowPower);
  EXPECT_EQ(rig.sessions->sessions()[0]->stop_calls, 1);
}

// A change from one plan with audio to another starts the new session while the old one still runs and
// stops the old one right after, whether the start succeeded or not; a plan without audio just stops it.
TEST(ControllerLoop, APlanChangeStartsTheNewSessionBeforeItStopsTheOldOne) {
  // `attempts_at_stop` is the number of starts tried when the first session's stop began: 2 means
  // the new start came first. "Turned off" still plays audio through the original microphone. With
  // no apps output the plan has no audio, so the old session is stopped with no new attempt.
  struct Case {
    std::string what;
    std::function<void(Settings&)> change;
    bool refused;
    std::size_t attempts_at_stop;  // starts attempted when the first session stopped
    int running;                   // sessions running at the end
  };
  const Case cases[] = {
      {"another quality", [](Settings& s) { s.quality = "low-power"; }, false, 2, 1},
      {"turned off", [](Settings& s) { s.enabled = false; }, false, 2, 1},
      {"another quality, refused", [](Settings& s) { s.quality = "low-power"; }, true, 2, 0},
      {"no apps output", [](Settings& s) { s.appsOutput = "none"; }, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerRig rig;
    rig.devices.usual();
    rig.devices.other_app(u"cable-rec", true);
    Settings changed;
    c.change(changed);
    std::optional<std::size_t> attempts_at_stop;
    rig.sessions->on_stop([&](const testing::FakeSessionState&) {
      if (!attempts_at_stop) attempts_at_stop = rig.sessions->configs().size();
    });
    // Queued at 1.2 s, the failure is taken by the start that the 1.234 s change makes.
    if (c.refused) rig.at(1.2, [&] { rig.sessions->fail_next("busy"); });
    rig.send_at(1.234, ControllerCommand::update_settings(changed));
    rig.at(1.4, [&] { EXPECT_EQ(rig.sessions->running(), c.running); });
    rig.shutdown_at(1.5);
    rig.run({});
    EXPECT_EQ(attempts_at_stop, c.attempts_at_stop);
    EXPECT_EQ(rig.sessions->sessions()[0]->stop_calls, 1);
  }
}

// Starts fail at 0.1 and 1.1 s. The shutdown at 2.5 s comes before the 3.1 s try, and it changes
// neither the status nor the tooltip count from what was seen at 2.45 s.
TEST(ControllerLoop, ShutdownDuringARetryEndsWithoutAnotherAttemptOrStatusChange) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.sessions->fail_always("busy");
  std::optional<Status> before;
  std::size_t tooltips = 0;
  rig.at(2.45, [&] { before = rig.now(); tooltips = rig.tooltip_log().size(); });
  rig.shutdown_at(2.5);
  rig.run({});
  EXPECT_EQ(rig.sessions->configs().size(), 2u);  // 0.1 and 1.1; the next would be 3.1
  ASSERT_TRUE(before);
  EXPECT_EQ(rig.now(), *before);
  EXPECT_EQ(rig.tooltip_log().size(), tooltips);
}

// Dropping the only sender closes the channel, which ends the loop like a shutdown, so `run`
// returns with no shutdown scheduled. The session must still be stopped once.
TEST(ControllerLoop, AClosedChannelEndsItLikeShutdownAndStopsTheSession) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.at(0.5, [&] { rig.tx = CommandSender(); });
  rig.run({});
  ASSERT_EQ(rig.sessions->sessions().size(), 1u);
  EXPECT_EQ(rig.sessions->running(), 0);
  EXPECT_EQ(rig.sessions->sessions()[0]->stop_calls, 1);
  EXPECT_FALSE(rig.clock->overran());
}

// The next start throws. `controller_thread` reports it through the failure hook under the thread
// name "qm-controller", marks the end as finished, leaves the status in error with the fixed
// message and the needs-attention tooltip, and drops the receiver so later sends fail.
TEST(ControllerThread, AFailureInTheLoopTurnsTheStateIntoTheErrorWithItsTooltip) {
  ControllerRig rig;
  rig.devices.usual();
  rig.devices.other_app(u"cable-rec", true);
  rig.sessions->throw_next("broken invariant");
  std::vector<std::string> failures;
  // The previous hook is restored after the run so that other tests keep theirs.
  auto previous = qm_core::set_failure_hook([&](const qm_core::Failure& f) {
    failures.push_back(std::string(f.thread) + ": " + std::string(f.message));
  });
  auto end = std::make_shared<ControllerEnd>();
  controller_thread(std::move(rig.setup), end);
  qm_core::set_failure_hook(previous);
  EXPECT_TRUE(end->finished());
  EXPECT_EQ(failures, std::vector<std::string>{"qm-controller: broken invariant"});
  Status s = rig.now();
  EXPECT_EQ(s.state, RunState::Error);
  EXPECT_EQ(s.message, "Quellmark's audio stopped unexpectedly. Quit and reopen Quellmark, and please send feedback.");
  auto tooltips = rig.tooltip_log();
  ASSERT_FALSE(tooltips.empty());
  EXPECT_EQ(tooltips.back(), "Quellmark Beta: needs attention");
  EXPECT_FALSE(rig.tx.send(ControllerCommand::shutdown()));  // the channel's receiving end is gone
}

}  // namespace
}  // namespace qm_app
