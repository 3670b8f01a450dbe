/*
 * A harness for one controller run. The constructor pairs the channel, keeping the sender in `tx`
 * and handing the receiver, shared status, fake clock, fake session factory and a recording
 * tooltip poster to `setup`. A test first sets up endpoints and schedules actions on the fake
 * clock with `at`, `send_at` or `shutdown_at`, then calls `run`, which returns only when the
 * controller loop ends. The recorded status, sessions, log lines and tooltips are then inspected.
 */
#pragma once
// One controller under test: simulated endpoints, the fake clock, the fake session factory, the shared
// status, the recorded tooltips and log.
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qm-app/control/controller.hpp"
#include "qm-app/testing/fake_clock.hpp"
#include "qm-app/testing/fake_sessions.hpp"
#include "qm-app/testing/sim_devices.hpp"
#include "qm-core/log.hpp"

namespace qm_app::testing {

// Rounds to whole milliseconds, so secs(1.234) is 1234 ms and matches the times the fake clock
// records.
inline std::chrono::steady_clock::duration secs(double s) {
  return std::chrono::milliseconds(std::llround(s * 1000));
}

// "in=default out=[a,b] ref=spk echo=1 kind=0"
inline std::string describe(const qm_win::SessionConfig& c) {
  // An absent input or output is shown as "default" and an absent reference as "none". The echo
  // mode and the engine kind are printed as numbers.
  std::string out = "in=" + c.input.value_or("default") + " out=[";
  for (std::size_t i = 0; i < c.outputs.size(); ++i) out += (i ? "," : "") + c.outputs[i].value_or("default");
  out += "] ref=" + c.reference.value_or("none") + " echo=" + std::to_string(c.echo_mode) +
         " kind=" + std::to_string(static_cast<int>(c.kind));
  return out;
}

struct ControllerRig {
  SimDevices devices;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSessionFactory> sessions = std::make_shared<FakeSessionFactory>();
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  qm_core::log::ScopedCapture log;
  CommandSender tx;
  ControllerSetup setup;
  std::mutex mutex;
  std::vector<std::string> tooltips;

  ControllerRig() {
    auto [sender, receiver] = controller_channel();
    tx = std::move(sender);
    setup.commands = std::move(receiver);
    setup.status = status;
    // The poster records under `mutex` because `tooltip_log` reads the list under the same lock.
    setup.post_tooltip = [this](std::string text) {
      std::lock_guard lock(mutex);
      tooltips.push_back(std::move(text));
    };
    setup.sessions = sessions;
    setup.clock = clock;
    setup.models_folder = "/models";
    // Every weight file counts as present unless a test replaces this.
    setup.has_weights = [](qm_core::EngineKind, const std::filesystem::path&) { return true; };
    // Session start times are taken from the fake clock's elapsed time, so `start_times()`
    // compares directly against `secs`.
    sessions->set_clock([clock = clock.get()] { return clock->elapsed(); });
  }

  void at(double seconds, std::function<void()> action) { clock->at(secs(seconds), std::move(action)); }
  void send_at(double seconds, ControllerCommand command) {
    // The command is copied into the action and sent when the fake clock reaches that time.
    at(seconds, [this, command] { tx.send(command); });
  }
  void shutdown_at(double seconds) { send_at(seconds, ControllerCommand::shutdown()); }

  // `run_controller` blocks until the loop ends, so a shutdown or a closed channel must already be
  // scheduled.
  void run(const Settings& settings) {
    setup.settings = settings;
    run_controller(setup);
  }

  Status now() { return status_snapshot(*status); }

  // The log messages of the controller, in order, that start with the prefix.
  std::vector<std::string> lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : log.sink().lines()) {
      // Only lines logged under the controller's target are kept.
      if (line.target == "Quellmark::controller" && line.message.starts_with(prefix)) out.push_back(line.message);
    }
    return out;
  }
  std::vector<std::string> tooltip_log() {
    std::lock_guard lock(mutex);
    return tooltips;
  }
};

}  // namespace qm_app::testing
