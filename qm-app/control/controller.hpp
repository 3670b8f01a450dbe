#pragma once
// The controller: the one thread ("qm-controller") that decides what the audio core does. It follows
// the settings, the endpoints and whether an application is using the cable, turns them into an audio
// plan, starts, retries and restarts the session, and publishes the status, the levels and the health.
//
// Seams for tests: the clock with its command wait (`ControllerClock`) and the session factory
// (`SessionFactory`); the endpoint calls go through the audio layer, whose simulated backend tests
// install.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/control/app_state.hpp"
#include "qm-app/control/controller_channel.hpp"
#include "qm-app/control/settings.hpp"
#include "qm-app/control/shell.hpp"
#include "qm-app/control/status.hpp"
#include "qm-core/result.hpp"
#include "qm-win/endpoint.hpp"
#include "qm-win/session.hpp"

namespace qm_app {

// The microphone the controller has resolved.
struct InputChoice {
  enum class Kind : std::uint8_t { Default, Device, Missing };
  Kind kind = Kind::Missing;
  std::string id;  // Device only

  bool operator==(const InputChoice&) const = default;
};

// The decision of one pass. Fields a kind does not carry stay at their defaults, so two plans are equal
// exactly when they are the same kind with the same carried fields.
struct AudioPlan {
  enum class Kind : std::uint8_t {
    Idle = 0,
    NoMicrophone = 1,
    Standby = 2,
    OriginalMicrophone = 3,
    NoiseSuppression = 4,
  };
  Kind kind = Kind::Idle;
  std::string quality;                     // NoiseSuppression
  std::optional<std::string> input;        // OriginalMicrophone, NoiseSuppression; none: the default
  std::optional<std::string> apps_output;  // OriginalMicrophone, NoiseSuppression
  std::optional<std::string> test_output;  // OriginalMicrophone
  std::optional<std::string> speakers;     // NoiseSuppression
  bool echo = false;                       // NoiseSuppression
  bool test_on_speakers = false;           // NoiseSuppression
  std::string reason;                      // NoMicrophone: why none could be listed (no sound server)

  bool operator==(const AudioPlan&) const = default;
};

// "idle", "no microphone", "standby, waiting for an app to use the cable", "original microphone",
// "noise suppression".
std::string_view audio_plan_text(const AudioPlan& plan);

// "Could not start: {reason}. Retrying in {n} s." with the wait rounded up to whole seconds, at least 1.
std::string retry_message(const std::string& reason, std::chrono::steady_clock::duration wait);

// The present ids, in this order.
std::vector<std::optional<std::string>> collect_outputs(const std::optional<std::string>& first,
                                                        const std::optional<std::string>& second);

// ---- timing

inline constexpr auto command_wait = std::chrono::milliseconds(100);
inline constexpr auto resolution_interval = std::chrono::seconds(1);
inline constexpr auto in_call_interval = std::chrono::milliseconds(250);
inline constexpr auto in_call_hold = std::chrono::seconds(3);
inline constexpr std::uint32_t first_retry_s = 1;
inline constexpr std::uint32_t max_retry_s = 8;
inline constexpr auto restart_delay = std::chrono::milliseconds(500);
inline constexpr auto health_interval = std::chrono::seconds(1);
inline constexpr std::uint64_t render_buffer_ms = 30;

// The controller's time and its wait for a command.
class ControllerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~ControllerClock() = default;
  virtual time_point now() = 0;
  // The next command, waiting until the deadline at most.
  virtual Received wait(CommandReceiver& commands, time_point deadline) = 0;
};

// The steady clock and a real wait on the channel.
class SteadyControllerClock final : public ControllerClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  Received wait(CommandReceiver& commands, time_point deadline) override { return commands.wait_until(deadline); }
};

// ---- sessions

// What the controller reads of, and does to, a running session.
class ControllerSession {
 public:
  struct Peaks {
    float input = 0;
    float output = 0;
  };
  struct Processing {
    std::uint64_t blocks = 0;    // microphone chunks
    std::uint64_t total_ns = 0;  // time spent on the chunks that did work
    std::uint64_t max_ns = 0;
    std::uint64_t samples = 0;   // samples that went through the engine
  };

  virtual ~ControllerSession() = default;
  virtual const std::string& engine_label() const = 0;
  virtual const qm_win::Endpoint& input() const = 0;
  virtual const std::vector<qm_win::Endpoint>& output_endpoints() const = 0;
  virtual bool has_reference() const = 0;
  virtual bool echo_active() const = 0;
  // Takes the peaks since the previous call (each swapped with 0).
  virtual Peaks swap_peaks() = 0;
  // Takes the processing counters since the previous call (each swapped with 0).
  virtual Processing swap_processing() = 0;
  // The longest output queue now, in samples; 0 without queues.
  virtual std::uint64_t longest_queue() const = 0;
  // Silence the outputs had to play, summed over the outputs, in samples since the start.
  virtual std::uint64_t underrun_samples() const = 0;
  // Audio dropped since the start, in samples.
  virtual std::uint64_t dropped_samples() const = 0;
  // The first failure recorded by the session's threads.
  virtual std::optional<std::string> error() const = 0;
  // Stops and joins every thread; a second call does nothing.
  virtual void stop() = 0;
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  // A running session, or the error sentence for the user.
  virtual qm_core::Result<std::unique_ptr<ControllerSession>> start(const qm_win::SessionConfig& config) = 0;
};

// The health of a session from its counters (swaps the processing counters).
Health session_health(ControllerSession& session);

// ---- the loop

struct ControllerSetup {
  CommandReceiver commands;
  std::shared_ptr<SharedStatus> status;
  Settings settings;
  TooltipPoster post_tooltip;
  std::shared_ptr<SessionFactory> sessions;
  std::shared_ptr<ControllerClock> clock = std::make_shared<SteadyControllerClock>();
  // The models folder given to every session; none: `models_dir` at each start.
  std::optional<std::filesystem::path> models_folder;
  // Whether the models folder holds the kind's weights; empty: the files are looked for. A High plan
  // whose weights are missing runs Standard and says so.
  std::function<bool(qm_core::EngineKind, const std::filesystem::path&)> has_weights;
};

// The loop; returns after `Shutdown` or a closed channel, with the session stopped. Throws on a failure
// it cannot recover from.
void run_controller(ControllerSetup& setup);

// The body of "qm-controller": `run_controller`; a failure escaping it is reported through the failure
// hook and turns the status into the error state (with its tooltip). `end` is finished as the very last
// step, however the loop ended.
void controller_thread(ControllerSetup setup, const std::shared_ptr<ControllerEnd>& end);

// Posts the tooltip to the main thread, where the tray icon "main" takes it; dropped when the shell is
// gone or its loop has ended.
TooltipPoster tray_tooltip_poster(const AppHandle& app);

// Starts "qm-controller" for the state: a new channel whose sender goes into `controller_tx`, the
// thread into `controller_thread` and a new end of its own into `controller_end`, with the state's status, a copy of `settings` and the factory. The
// error is the system's text when the thread cannot be started.
qm_core::Status start_controller(const AppHandle& app, AppState& state, const Settings& settings,
                                 std::shared_ptr<SessionFactory> sessions,
                                 std::shared_ptr<ControllerClock> clock = std::make_shared<SteadyControllerClock>());

}  // namespace qm_app
