/*
 * Wraps a started audio-layer session behind the controller's session interface, so the controller
 * reads the engine label, endpoints, error and counters without touching the audio layer's types.
 * The factory starts the session from a config and, on success, moves it into the wrapper it
 * returns; a failed start passes the audio layer's error through unchanged. The swap_ readers take
 * and reset the shared statistics with atomic exchanges, so each call reports only what built up
 * since the previous one.
 */
#include "qm-app/control/live_session.hpp"

#include <algorithm>
#include <bit>

namespace qm_app {

namespace {

class LiveSession final : public ControllerSession {
 public:
  explicit LiveSession(qm_win::Session session) : session_(std::move(session)) {}

  const std::string& engine_label() const override { return session_.engine_label; }
  const qm_win::Endpoint& input() const override { return session_.input; }
  const std::vector<qm_win::Endpoint>& output_endpoints() const override { return session_.output_endpoints; }
  bool has_reference() const override { return session_.reference.has_value(); }
  bool echo_active() const override { return session_.echo_active; }

  Peaks swap_peaks() override {
    if (!session_.stats) return {};
    // The peaks are stored as float bit patterns in integer atomics; exchanging with 0 resets
    // them, and the all-zero pattern reads back as 0.0f.
    return {std::bit_cast<float>(session_.stats->input_peak.exchange(0)),
            std::bit_cast<float>(session_.stats->output_peak.exchange(0))};
  }

  Processing swap_processing() override {
    if (!session_.stats) return {};
    return {session_.stats->blocks.exchange(0), session_.stats->processing_ns_total.exchange(0),
            session_.stats->processing_ns_max.exchange(0), session_.stats->processed_samples.exchange(0)};
  }

  std::uint64_t longest_queue() const override {
    std::uint64_t longest = 0;
    for (const auto& queue : session_.queues) {
      // Null queue slots are skipped; the result is the longest single queue, not a sum.
      if (queue) longest = std::max<std::uint64_t>(longest, queue->len());
    }
    return longest;
  }

  std::uint64_t underrun_samples() const override {
    std::uint64_t total = 0;
    for (const auto& output : session_.outputs) {
      // Underrun counters are only loaded, not reset, unlike the swap_ readers.
      if (output.underrun) total += output.underrun->load();
    }
    return total;
  }

  std::uint64_t dropped_samples() const override {
    return session_.stats ? session_.stats->dropped_samples.load() : 0;
  }

  std::optional<std::string> error() const override { return session_.error(); }
  void stop() override { session_.stop(); }

 private:
  qm_win::Session session_;
};

}  // namespace

qm_core::Result<std::unique_ptr<ControllerSession>> LiveSessionFactory::start(const qm_win::SessionConfig& config) {
  auto session = qm_win::Session::start(config);
  if (!session) return qm_core::fail(session.error());
  return std::unique_ptr<ControllerSession>(std::make_unique<LiveSession>(std::move(*session)));
}

}  // namespace qm_app
