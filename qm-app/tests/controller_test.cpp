/*
 * Runs the controller against simulated devices through a table of cases. Each case combines a
 * device setup, settings changes and whether another app records from the cable. Each case runs a
 * fresh ControllerRig until its shutdown, then checks the last logged "Audio plan: " line and the
 * one session config, if any, that was started. The expected config strings come from
 * testing::describe and give the input, the output list, the reference output, the echo flag and
 * the kind.
 */
#include "qm-app/controller.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qm-app/tests/controller_rig.hpp"

namespace qm_app {
namespace {

using testing::ControllerRig;
using testing::describe;
using testing::secs;
using testing::SimDevices;
namespace ff = testing::form_factor;

// The plan expected where no session starts while switched on: the cable is apps output but no app
// records from it, apps output is none, or no cable is installed.
constexpr std::string_view standby_text = "standby, waiting for an app to use the cable";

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
  // From the cases: quality "high" gives kind 1, "LOW-power" gives kind 2 despite its case, and an
  // unknown name gives the same kind 0 as the defaults. Switching off gives kind 3 with echo 0 and
  // no reference. A chosen microphone that is the cable or is not plugged in falls back to the
  // default.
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
                                                    // With the cable as the only microphone there is
                                                    // nothing to record from, so the plan reads no
                                                    // microphone and no session starts even though an
                                                    // app uses the cable.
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
                                         // With no output but the cable, the reference is none and
                                         // echo is 0 even though echo stays on in the settings,
                                         // and test audio adds no output.
                                         d.output(u"cable-play", "CABLE Input (VB-Audio Virtual Cable)"); },
       [](Settings& s) { s.testAudio = true; }, true, "noise suppression", "in=mic out=[cable-play] ref=none echo=0 kind=0"},
      {"speakers not the default: the first that is no cable",
       [](SimDevices& d) { d.usual(); d.default_output(u"cable-play"); }, keep, true, "noise suppression",
       "in=default out=[cable-play] ref=spk echo=1 kind=0"},
      {"the cable input is preferred among cables",
       [](SimDevices& d) {
         d.mic(u"mic", "Mic");
         d.mic(u"cable-rec", "CABLE Output (VB-Audio Virtual Cable)");
         // Two outputs look like cables. The one picked as apps output is listed after the 16ch
         // one and has its name in a different case from the other cases.
         d.output(u"cable16", "VB-Audio Virtual Cable 16ch");
         d.output(u"cable-play", "Cable INPUT (VB-Audio Virtual Cable)");
       },
       keep, true, "noise suppression", "in=mic out=[cable-play] ref=none echo=0 kind=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig per case keeps devices, log lines and sessions from carrying over between cases.
    ControllerRig rig;
    c.devices(rig.devices);
    // other_app marks cable-rec as recording in another app, which is what the case names call a
    // call; compare the defaults with and without one.
    if (c.app_on_cable) rig.devices.other_app(u"cable-rec", true);
    Settings settings;
    c.settings(settings);
    // run returns at the shutdown set here at 0.5, so only what happened before it is checked.
    rig.shutdown_at(0.5);
    rig.run(settings);
    // The loop starts from the idle plan, so staying idle logs no change.
    auto plans = rig.lines("Audio plan: ");
    EXPECT_EQ(plans.empty() ? "Audio plan: idle" : plans.back(), "Audio plan: " + c.plan);
    // At most one plan line: the controller goes straight to its plan without passing through
    // another.
    EXPECT_LE(plans.size(), 1u);
    auto configs = rig.sessions->configs();
    if (c.config.empty()) {
      EXPECT_TRUE(configs.empty());
    } else {
      ASSERT_EQ(configs.size(), 1u);
      EXPECT_EQ(describe(configs[0]), c.config);
      // Every started session carries these fixed values whatever the settings: models in /models,
      // a 30 ms render buffer, the CPU and no verbose output.
      EXPECT_EQ(configs[0].models_dir, "/models");
      EXPECT_EQ(configs[0].render_buffer_ms, 30u);
      EXPECT_EQ(configs[0].device, qm_core::DeviceChoice::Cpu);
      EXPECT_FALSE(configs[0].verbose);
    }
    // No session may still be running once run has returned.
    EXPECT_EQ(rig.sessions->running(), 0);
  }
}

}  // namespace
}  // namespace qm_app
