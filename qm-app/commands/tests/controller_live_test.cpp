// The controller with the live session on the simulated backend, driven through the page's commands.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qm-app/commands/app_commands.hpp"
#include "qm-app/control/controller.hpp"
#include "qm-app/control/live_session.hpp"
#include "qm-app/control/shutdown.hpp"
#include "qm-app/testing/recording_shell.hpp"
#include "qm-app/testing/sim_devices.hpp"
#include "qm-app/testing/test_folder.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/model_lookup.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until the limit, then tests once more, so a condition that becomes true right
// at the deadline still counts.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(ControllerLive, SettingsThroughTheCommandReachOnAndAChangedDefaultMicrophoneRestarts) {
  // Builds a Standard CPU engine only to learn its label, then frees it; the status must later
  // name the same engine.
  auto standard = qm_engine::build_engine(qm_core::EngineKind::Standard, qm_core::DeviceChoice::Cpu,
                                          qm_engine::models_dir(), false);
  ASSERT_TRUE(standard) << standard.error();
  const std::string label = standard->label;
  standard->engine.reset();

  testing::TestFolder folder;
  testing::SimDevices devices;
  devices.usual();
  devices.mic(u"mic2", "Headset Microphone");
  devices.other_app(u"cable-rec", true);

  auto shell = std::make_shared<testing::RecordingShell>();
  auto runtime = std::make_shared<TaskRuntime>(2, 1);
  CommandDispatcher dispatcher(shell, runtime);
  register_app_commands(dispatcher);
  auto state = std::make_shared<AppState>();
  state->settings_path = folder / "settings.json";
  // Starts with suppression off, so the first state expected is Off with the microphone bypassed.
  state->settings.enabled = false;
  shell->manage(state);
  shell->start_loop();
  ASSERT_TRUE(start_controller(shell, *state, state->settings, std::make_shared<LiveSessionFactory>()));

  auto status = [&] { return status_snapshot(*state->status); };
  // Suppression off in a call: the microphone is passed through.
  EXPECT_TRUE(eventually([&] { return status().bypass && status().state == RunState::Off; }));

  // `set_settings` answers null at once. The controller receives the record over its channel and
  // turns On later, hence the `eventually` below.
  EXPECT_EQ(dispatcher.call("set_settings", R"({"settings":{"enabled":true,"quality":"standard","echo":false}})"),
            qm_core::Result<std::string>(std::string("null")));
  ASSERT_TRUE(eventually([&] { return status().state == RunState::On; })) << status_json(status());
  Status on = status();
  EXPECT_EQ(on.engine, label);
  EXPECT_EQ(on.input, "Microphone (USB Audio)");
  EXPECT_EQ(on.appsOutput, "CABLE Input (VB-Audio Virtual Cable)");
  EXPECT_TRUE(on.inCall);
  EXPECT_EQ(on.restarts, 0u);

  // The session followed the default microphone, so changing the default is seen by the
  // controller's health check, which restarts it once on the new device.
  devices.default_mic(u"mic2");
  ASSERT_TRUE(eventually([&] { return status().input == "Headset Microphone" && status().state == RunState::On; }))
      << status_json(status());
  EXPECT_EQ(status().restarts, 1u);
  EXPECT_EQ(status().message, std::nullopt);

  // Asks the program to quit, then waits for the shell's exit code. The controller's end must be
  // marked finished by then.
  quit_application(shell);
  EXPECT_EQ(shell->wait_for_exit(20s), 0);
  EXPECT_TRUE(state->controller_end->finished());
  shell->stop_loop();
  runtime->shutdown();
}

}  // namespace
}  // namespace qm_app
