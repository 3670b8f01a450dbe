#pragma once
// The live status of the audio core as the page, the tray icon and reports see it. Only the controller
// thread changes it, through `update_status` (which also refreshes the in-call flag and, on a change of
// the run state, posts the new tray tooltip to the main thread).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qm-app/support/json.hpp"

namespace qm_app {

enum class RunState : std::uint8_t { Off = 0, Starting = 1, Standby = 2, On = 3, Error = 4 };
enum class EchoState : std::uint8_t { Off = 0, On = 1, Standby = 2 };

std::string_view run_state_text(RunState state);  // "off", "starting", "standby", "on", "error"
std::string_view echo_state_text(EchoState state);  // "off", "on", "standby"
// The tray tooltip while the status is in that state.
std::string_view run_state_tooltip(RunState state);

struct Health {
  double processingAvgMs = 0;
  double processingMaxMs = 0;
  double underrunMs = 0;
  double droppedMs = 0;
  double queuedMs = 0;

  bool operator==(const Health&) const = default;
};

struct Status {
  RunState state = RunState::Off;
  std::optional<std::string> message;
  std::optional<std::string> engine;
  std::optional<std::string> input;
  std::optional<std::string> appsOutput;
  bool inCall = false;
  bool bypass = false;
  std::optional<std::string> testOutput;
  bool testOnSpeakers = false;
  EchoState echo = EchoState::Off;
  float inputDb = 0;
  float outputDb = 0;
  std::optional<Health> health;
  std::uint32_t restarts = 0;

  bool operator==(const Status&) const = default;
};

inline constexpr std::string_view no_microphone_message = "No microphone found. Connect one to use Quellmark.";
inline constexpr std::string_view controller_failed_message =
    "Quellmark's audio stopped unexpectedly. Quit and reopen Quellmark, and please send feedback.";

// A peak (largest absolute sample) in dBFS: 20·log10(p) in 32-bit arithmetic, never below -100; a
// peak that is not above zero (or not a number) gives -100.
float peak_to_db(float peak);

// The status of a plan that runs no noise suppression.
Status base_status(std::optional<std::string> apps_output, std::uint32_t restarts);

// The status changes the controller applies through `update_status`.
void publish_idle(Status& s);
// Without a reason: no microphone is connected. With one (the audio layer's text for a listing that
// failed, such as "the sound server is not running"): `no_sound_server_message` of it.
void publish_no_microphone(Status& s, const std::string& reason = {});
std::string no_sound_server_message(std::string_view reason);
void publish_standby(Status& s, bool enabled, const std::optional<std::string>& apps_output);
void publish_original_microphone(Status& s, const std::optional<std::string>& apps_output,
                                 const std::optional<std::string>& test_output, bool test_on_speakers,
                                 float input_peak, float output_peak);
void publish_starting(Status& s);
void publish_on(Status& s, const std::string& engine, const std::string& input,
                const std::optional<std::string>& apps_output, const std::optional<std::string>& test_output,
                bool test_on_speakers, EchoState echo);
void publish_start_error(Status& s, const std::string& message);
void publish_levels(Status& s, float input_peak, float output_peak);
void publish_restart(Status& s, std::uint32_t restarts, bool noise_suppression, const std::string& message);
void publish_health(Status& s, const Health& health);

// The one status of the process and its lock.
struct SharedStatus {
  std::mutex mutex;
  Status status;
};

// Carries the new tooltip text to the thread that owns the tray icon; a post that cannot be
// delivered is dropped by the poster without a word.
using TooltipPoster = std::function<void(std::string tooltip)>;

// Applies one change under the lock, stores the in-call flag and, when the run state changed, posts
// the new state's tooltip after unlocking. The change must take no lock of its own.
template <class Change>
void update_status(SharedStatus& shared, bool in_call, const TooltipPoster& post_tooltip, Change&& change) {
  RunState now;
  {
    std::lock_guard lock(shared.mutex);
    RunState before = shared.status.state;
    std::forward<Change>(change)(shared.status);
    shared.status.inCall = in_call;
    now = shared.status.state;
    if (now == before) return;
  }
  if (post_tooltip) post_tooltip(std::string(run_state_tooltip(now)));
}

// The controller's updater: the shared status, the controller's own in-call flag and the poster. It
// reads the flag at every update, so the flag must outlive the updater; a temporary is refused.
class StatusUpdater {
 public:
  StatusUpdater(std::shared_ptr<SharedStatus> shared, const bool& in_call, TooltipPoster post_tooltip)
      : shared_(std::move(shared)), in_call_(&in_call), post_tooltip_(std::move(post_tooltip)) {}
  StatusUpdater(std::shared_ptr<SharedStatus> shared, const bool&& in_call, TooltipPoster post_tooltip) = delete;

  template <class Change>
  void operator()(Change&& change) const {
    update_status(*shared_, *in_call_, post_tooltip_, std::forward<Change>(change));
  }

 private:
  std::shared_ptr<SharedStatus> shared_;
  const bool* in_call_;
  TooltipPoster post_tooltip_;
};

// The controller's failure path: state error with the fixed message, nothing else, no tooltip.
void set_controller_failed(SharedStatus& shared);

// A whole copy taken under the lock.
Status status_snapshot(SharedStatus& shared);

// The JSON forms: the fourteen keys in order; non-finite numbers as null.
void write_status(json::Writer& out, const Status& status);
std::string status_json(const Status& status);         // compact
std::string status_pretty_json(const Status& status);  // two-space indent

}  // namespace qm_app
