#pragma once
// A session factory for tests: records every configuration it is asked to start, fails the starts the
// test scripts, and otherwise hands out sessions whose counters, peaks and error the test sets. The
// endpoints of a fake session are resolved through the audio layer (the simulated backend), as a real
// start would resolve them.
#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm-app/control/controller.hpp"

namespace qm_app::testing {

// What a test sees of, and scripts into, one fake session.
struct FakeSessionState {
  qm_win::SessionConfig config;
  std::string engine_label;
  qm_win::Endpoint input;
  std::vector<qm_win::Endpoint> outputs;
  bool has_reference = false;
  bool echo_active = false;

  std::atomic<float> input_peak{0};
  std::atomic<float> output_peak{0};
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> total_ns{0};
  std::atomic<std::uint64_t> max_ns{0};
  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint64_t> longest_queue{0};
  std::atomic<std::uint64_t> underrun{0};
  std::atomic<std::uint64_t> dropped{0};

  std::mutex mutex;
  std::optional<std::string> error;
  std::atomic<bool> stopped{false};
  std::atomic<int> stop_calls{0};

  void set_error(std::string text) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(text);
  }
};

class FakeSessionFactory final : public SessionFactory {
 public:
  using duration = std::chrono::steady_clock::duration;

  // Stamps every start attempt (for instance with a fake clock's elapsed time).
  void set_clock(std::function<duration()> clock);
  // Runs when a session is stopped (the first time).
  void on_stop(std::function<void(const FakeSessionState&)> hook);
  // Throws this text from the next start, as an unexpected failure would.
  void throw_next(std::string text);

  // The next starts fail with these texts, one each, in order.
  void fail_next(std::string text);
  // Every start fails with the text (an empty text: no longer).
  void fail_always(std::string text);

  // The configurations asked for, in order, and the sessions handed out.
  std::vector<qm_win::SessionConfig> configs() const;
  std::vector<duration> start_times() const;
  std::vector<std::shared_ptr<FakeSessionState>> sessions() const;
  std::shared_ptr<FakeSessionState> last() const;
  // How many sessions run now.
  int running() const;

  qm_core::Result<std::unique_ptr<ControllerSession>> start(const qm_win::SessionConfig& config) override;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> failures_;
  std::optional<std::string> throw_next_;
  std::function<duration()> clock_;
  std::shared_ptr<std::function<void(const FakeSessionState&)>> on_stop_ =
      std::make_shared<std::function<void(const FakeSessionState&)>>();
  std::vector<duration> start_times_;
  std::string always_;
  std::vector<qm_win::SessionConfig> configs_;
  std::vector<std::shared_ptr<FakeSessionState>> sessions_;
};

// The label a fake session reports for an engine kind: "fake standard", "fake high", ...
std::string fake_engine_label(qm_core::EngineKind kind);

}  // namespace qm_app::testing
