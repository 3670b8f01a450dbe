/*
 * Fake controller sessions for tests. `FakeSessionFactory::start` records each config and start
 * time, then fails or throws as the test arranged, or else builds a shared FakeSessionState with
 * endpoints looked up through `qm_win::find_endpoint`. The FakeSession it returns reads and resets
 * that same state, so a test holding the state pointer can set peaks, counters and errors and can
 * watch for stops. The stop hook is held through a shared pointer, so a hook set later also
 * reaches sessions already started.
 */
#include "qm-app/testing/fake_sessions.hpp"

#include <stdexcept>

#include "qm-win/endpoints.hpp"

namespace qm_app::testing {

namespace {

using StopHook = std::shared_ptr<std::function<void(const FakeSessionState&)>>;

class FakeSession final : public ControllerSession {
 public:
  FakeSession(std::shared_ptr<FakeSessionState> state, StopHook on_stop)
      : state_(std::move(state)), on_stop_(std::move(on_stop)) {}
  // Dropping a running session counts as stopping it, so the hook also fires for sessions that are
  // only destroyed.
  ~FakeSession() override {
    if (!state_->stopped) stop();
  }

  const std::string& engine_label() const override { return state_->engine_label; }
  const qm_win::Endpoint& input() const override { return state_->input; }
  const std::vector<qm_win::Endpoint>& output_endpoints() const override { return state_->outputs; }
  bool has_reference() const override { return state_->has_reference; }
  bool echo_active() const override { return state_->echo_active; }
  // Each swap returns what has gathered since the last swap and resets it to zero.
  Peaks swap_peaks() override { return {state_->input_peak.exchange(0), state_->output_peak.exchange(0)}; }
  Processing swap_processing() override {
    return {state_->blocks.exchange(0), state_->total_ns.exchange(0), state_->max_ns.exchange(0),
            state_->samples.exchange(0)};
  }
  std::uint64_t longest_queue() const override { return state_->longest_queue; }
  std::uint64_t underrun_samples() const override { return state_->underrun; }
  std::uint64_t dropped_samples() const override { return state_->dropped; }
  std::optional<std::string> error() const override {
    // The error is read under the state's mutex, unlike the atomic counters.
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }
  void stop() override {
    // Every call is counted, repeats included. The exchange lets only the first call run the hook.
    ++state_->stop_calls;
    if (state_->stopped.exchange(true)) return;
    if (on_stop_ && *on_stop_) (*on_stop_)(*state_);
  }

 private:
  std::shared_ptr<FakeSessionState> state_;
  StopHook on_stop_;
};

}  // namespace

std::string fake_engine_label(qm_core::EngineKind kind) {
  switch (kind) {
    case qm_core::EngineKind::Standard: return "fake standard";
    case qm_core::EngineKind::High: return "fake high";
    case qm_core::EngineKind::LowPower: return "fake low-power";
    case qm_core::EngineKind::Off: return "fake off";
  }
  // Reached only for a value outside the listed kinds.
  return "fake";
}

void FakeSessionFactory::set_clock(std::function<duration()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void FakeSessionFactory::on_stop(std::function<void(const FakeSessionState&)> hook) {
  std::lock_guard lock(mutex_);
  *on_stop_ = std::move(hook);
}

void FakeSessionFactory::throw_next(std::string text) {
  std::lock_guard lock(mutex_);
  throw_next_ = std::move(text);
}

std::vector<FakeSessionFactory::duration> FakeSessionFactory::start_times() const {
  std::lock_guard lock(mutex_);
  return start_times_;
}

void FakeSessionFactory::fail_next(std::string text) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(text));
}

void FakeSessionFactory::fail_always(std::string text) {
  std::lock_guard lock(mutex_);
  always_ = std::move(text);
}

std::vector<qm_win::SessionConfig> FakeSessionFactory::configs() const {
  std::lock_guard lock(mutex_);
  return configs_;
}

std::vector<std::shared_ptr<FakeSessionState>> FakeSessionFactory::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::shared_ptr<FakeSessionState> FakeSessionFactory::last() const {
  std::lock_guard lock(mutex_);
  return sessions_.empty() ? nullptr : sessions_.back();
}

int FakeSessionFactory::running() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& s : sessions_) count += s->stopped ? 0 : 1;
  return count;
}

qm_core::Result<std::unique_ptr<ControllerSession>> FakeSessionFactory::start(const qm_win::SessionConfig& config) {
  std::unique_lock lock(mutex_);
  configs_.push_back(config);
  // Recorded before any failure, so refused and throwing starts also appear in `configs` and
  // `start_times`.
  start_times_.push_back(clock_ ? clock_() : duration::zero());
  // Failures are tried in this order: the one-shot throw, then the queued texts at one per start,
  // then the standing text, where an empty text means none.
  if (throw_next_) {
    std::string text = std::move(*throw_next_);
    throw_next_.reset();
    throw std::runtime_error(text);
  }
  if (!failures_.empty()) {
    std::string text = std::move(failures_.front());
    failures_.pop_front();
    return qm_core::fail(std::move(text));
  }
  if (!always_.empty()) return qm_core::fail(always_);

  auto state = std::make_shared<FakeSessionState>();
  state->config = config;
  state->engine_label = fake_engine_label(config.kind);
  auto input = qm_win::find_endpoint(qm_win::Direction::Capture, config.input);
  // A lookup failure returns its error, and the state is then never added to `sessions_`.
  if (!input) return qm_core::fail(input.error());
  state->input = *input;
  for (const auto& wanted : config.outputs) {
    auto output = qm_win::find_endpoint(qm_win::Direction::Render, wanted);
    if (!output) return qm_core::fail(output.error());
    bool taken = false;
    // Outputs with the same endpoint id are kept once, so two wanted outputs that resolve to one
    // id give one output.
    for (const auto& o : state->outputs) taken = taken || o.id == output->id;
    if (!taken) state->outputs.push_back(*output);
  }
  // With echo mode on, the reference endpoint must resolve. Echo is active from mode 2 up, or at
  // any mode when the reference is speakers.
  if (config.echo_mode != 0) {
    auto reference = qm_win::find_endpoint(qm_win::Direction::Render, config.reference);
    if (!reference) return qm_core::fail(reference.error());
    state->has_reference = true;
    state->echo_active =
        config.echo_mode >= 2 || reference->form_factor.kind == qm_win::FormFactor::Kind::Speakers;
  }
  sessions_.push_back(state);
  return std::unique_ptr<ControllerSession>(std::make_unique<FakeSession>(state, on_stop_));
}

}  // namespace qm_app::testing
