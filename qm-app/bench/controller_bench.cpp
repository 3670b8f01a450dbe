// How quickly the controller, on the real clock, stops for a shut-down (running, or waiting to retry a
// failed start) and takes up new settings; and what one `get_state` costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "qm-app/commands/app_commands.hpp"
#include "qm-app/control/controller.hpp"
#include "qm-app/control/shutdown.hpp"
#include "qm-app/testing/fake_sessions.hpp"
#include "qm-app/testing/recording_shell.hpp"
#include "qm-win/testing/sim_backend.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;
using qm_win::layer::DataFlow;

// The simulated backend has one capture endpoint and two render endpoints, with "mic" and "spk" as
// the Console-role defaults. The installed ScopedBackend makes the code under test see them.
std::shared_ptr<qm_win::sim::SimBackend> usual_devices() {
  auto sim = std::make_shared<qm_win::sim::SimBackend>();
  auto add = [&](std::u16string id, DataFlow flow, std::string_view name) {
    qm_win::sim::SimEndpoint e;
    e.id = std::move(id);
    e.flow = flow;
    e.name = qm_win::sim::text(name);
    // Every endpoint, the microphone included, gets the Speakers form factor and an empty adapter
    // name.
    e.form_factor = qm_win::sim::number(qm_win::layer::endpoint_form_factor::Speakers);
    e.adapter = qm_win::sim::text("");
    sim->add_endpoint(std::move(e));
  };
  add(u"mic", DataFlow::Capture, "Microphone");
  add(u"spk", DataFlow::Render, "Speakers");
  add(u"cable-play", DataFlow::Render, "CABLE Input (VB-Audio Virtual Cable)");
  sim->set_default(DataFlow::Capture, qm_win::layer::Role::Console, u"mic");
  sim->set_default(DataFlow::Render, qm_win::layer::Role::Console, u"spk");
  return sim;
}

// Polls every millisecond with no time limit, so a condition that never holds makes the benchmark
// hang.
template <class F>
void until(F condition) {
  while (!condition()) std::this_thread::sleep_for(1ms);
}

// Shut-down to the end of the thread, with a session running or while a failed start waits its retry.
void BM_ShutdownJoin(benchmark::State& bench) {
  qm_win::layer::ScopedBackend installed(usual_devices());
  // Arg(0) measures a running session and Arg(1) a failed start waiting to retry.
  const bool retrying = bench.range(0) == 1;
  for (auto _ : bench) {
    // A fresh shell, state and session factory are built per iteration, outside the timed part.
    bench.PauseTiming();
    auto shell = std::make_shared<testing::RecordingShell>();
    auto state = std::make_shared<AppState>();
    shell->manage(state);
    auto sessions = std::make_shared<testing::FakeSessionFactory>();
    // Every session start fails, so the controller sits waiting to retry when shut-down comes.
    if (retrying) sessions->fail_always("busy");
    Settings settings;
    settings.appsOutput = "spk";  // always in a call
    if (!start_controller(shell, *state, settings, sessions)) bench.SkipWithError("no thread");
    // The first recorded config shows the controller has tried a session; the extra 150 ms lets it
    // settle into running or waiting.
    until([&] { return !sessions->configs().empty(); });
    std::this_thread::sleep_for(150ms);
    bench.ResumeTiming();
    // The timing covers only the stop request, the wait on controller_end (capped at 10 s) and the
    // join.
    auto controller = stop_controller(shell);
    state->controller_end->wait_for(10s);
    controller->join();
  }
  bench.SetLabel(retrying ? "waiting to retry" : "session running");
}
// Real time is used because the work happens on the controller thread, which the main thread's CPU
// time would miss.
BENCHMARK(BM_ShutdownJoin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// From `apply_settings` to the new session's start.
void BM_SettingsToNewSession(benchmark::State& bench) {
  qm_win::layer::ScopedBackend installed(usual_devices());
  auto shell = std::make_shared<testing::RecordingShell>();
  auto state = std::make_shared<AppState>();
  shell->manage(state);
  auto sessions = std::make_shared<testing::FakeSessionFactory>();
  Settings settings;
  settings.appsOutput = "spk";
  if (!start_controller(shell, *state, settings, sessions)) bench.SkipWithError("no thread");
  until([&] { return sessions->configs().size() == 1; });
  bool high = false;
  // Quality alternates between "high" and "standard", so each call carries settings that differ
  // from the previous one.
  for (auto _ : bench) {
    high = !high;
    settings.quality = high ? "high" : "standard";
    std::size_t before = sessions->configs().size();
    apply_settings(shell, state, settings);
    // An iteration ends when the factory has recorded one more config than before the call.
    until([&] { return sessions->configs().size() > before; });
  }
  // Once the loop ends the controller is stopped and joined, so no thread outlives the benchmark.
  auto controller = stop_controller(shell);
  state->controller_end->wait_for(10s);
  controller->join();
}
BENCHMARK(BM_SettingsToNewSession)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

void BM_GetState(benchmark::State& bench) {
  AppState state;
  // Measures taking both locks and writing the JSON on a default AppState, with no shell or
  // controller involved.
  for (auto _ : bench) benchmark::DoNotOptimize(state_snapshot_json(state_snapshot(state)));
}
BENCHMARK(BM_GetState);

}  // namespace
}  // namespace qm_app
