/*
 * Builds the status record shown to the page and tray: fixed texts for the run and echo states,
 * peak-to-decibel conversion, and publish_ steps that each move a Status into one state. Steps
 * that start over from base_status clear every field but the restart count; the others change only
 * their own fields and keep the rest, so their order matters. SharedStatus pairs the record with a
 * mutex for reads from other threads, and the writer turns a Status into the page's JSON.
 */
#include "qm-app/control/status.hpp"

#include <algorithm>
#include <cmath>

namespace qm_app {

std::string_view run_state_text(RunState state) {
  // Indexed by the enumerator's underlying value, so the entries follow RunState's declaration
  // order and the enum must have exactly five values.
  static constexpr std::array<std::string_view, 5> texts = {"off", "starting", "standby", "on", "error"};
  return texts[static_cast<std::size_t>(state)];
}

std::string_view echo_state_text(EchoState state) {
  static constexpr std::array<std::string_view, 3> texts = {"off", "on", "standby"};
  return texts[static_cast<std::size_t>(state)];
}

std::string_view run_state_tooltip(RunState state) {
  static constexpr std::array<std::string_view, 5> tooltips = {
      "Quellmark Beta: off", "Quellmark Beta: starting", "Quellmark Beta: ready for your calls",
      "Quellmark Beta: on", "Quellmark Beta: needs attention"};
  return tooltips[static_cast<std::size_t>(state)];
}

float peak_to_db(float peak) {
  // The negated test sends zero, negatives and NaN to the -100 dB floor. Example: 0.5 gives
  // 20·log10(0.5) ≈ -6.02 dB, 1.0 gives 0 dB, peaks above 1 give positive values, and 0.00001 or
  // less gives -100.
  if (!(peak > 0.0f)) return -100.0f;
  return std::max(20.0f * std::log10(peak), -100.0f);
}

Status base_status(std::optional<std::string> apps_output, std::uint32_t restarts) {
  Status s;
  // bypass is true exactly when an apps output is given; the steps that enter the processing
  // states clear it.
  s.bypass = apps_output.has_value();
  s.appsOutput = std::move(apps_output);
  s.restarts = restarts;
  return s;
}

// Only the restart count survives the reset.
void publish_idle(Status& s) { s = base_status(std::nullopt, s.restarts); }

void publish_no_microphone(Status& s, const std::string& reason) {
  s = base_status(std::nullopt, s.restarts);
  s.state = RunState::Error;
  // An empty reason means no microphone; any other names the failure. Example: "connection
  // refused" gives "Quellmark can't reach your audio: connection refused."
  s.message = reason.empty() ? std::string(no_microphone_message) : no_sound_server_message(reason);
}

std::string no_sound_server_message(std::string_view reason) {
  return "Quellmark can't reach your audio: " + std::string(reason) + ".";
}

void publish_standby(Status& s, bool enabled, const std::optional<std::string>& apps_output) {
  s = base_status(apps_output, s.restarts);
  // Enabled gives standby without bypass; disabled keeps the base record as it is, bypass set when
  // an output is named.
  if (enabled) {
    s.state = RunState::Standby;
    s.bypass = false;
  }
}

void publish_original_microphone(Status& s, const std::optional<std::string>& apps_output,
                                 const std::optional<std::string>& test_output, bool test_on_speakers,
                                 float input_peak, float output_peak) {
  s = base_status(apps_output, s.restarts);
  s.testOutput = test_output;
  s.testOnSpeakers = test_on_speakers;
  s.inputDb = peak_to_db(input_peak);
  s.outputDb = peak_to_db(output_peak);
}

void publish_starting(Status& s) {
  // Message, engine, input, health and restarts keep their earlier values; only state, bypass and
  // levels change.
  s.state = RunState::Starting;
  s.bypass = false;
  s.inputDb = -100.0f;
  s.outputDb = -100.0f;
}

void publish_on(Status& s, const std::string& engine, const std::string& input,
                const std::optional<std::string>& apps_output, const std::optional<std::string>& test_output,
                bool test_on_speakers, EchoState echo) {
  s.state = RunState::On;
  s.message.reset();
  s.engine = engine;
  s.input = input;
  s.appsOutput = apps_output;
  s.testOutput = test_output;
  s.testOnSpeakers = test_on_speakers;
  s.echo = echo;
  // Health is cleared so a new session's readings do not mix with an earlier one's; the message
  // too, so an earlier error disappears.
  s.health.reset();
}

void publish_start_error(Status& s, const std::string& message) {
  // Only state and message change; engine, input and levels keep their earlier values.
  s.state = RunState::Error;
  s.message = message;
}

void publish_levels(Status& s, float input_peak, float output_peak) {
  s.inputDb = peak_to_db(input_peak);
  s.outputDb = peak_to_db(output_peak);
}

void publish_restart(Status& s, std::uint32_t restarts, bool noise_suppression, const std::string& message) {
  s.restarts = restarts;
  // The restart count is always updated; the message only when noise suppression is on.
  if (noise_suppression) s.message = message;
}

void publish_health(Status& s, const Health& health) { s.health = health; }

void set_controller_failed(SharedStatus& shared) {
  // Both fields change under the lock, so a snapshot never sees the new state with the old
  // message.
  std::lock_guard lock(shared.mutex);
  shared.status.state = RunState::Error;
  shared.status.message = std::string(controller_failed_message);
}

Status status_snapshot(SharedStatus& shared) {
  std::lock_guard lock(shared.mutex);
  // Returns a copy taken under the lock, so callers read it without holding the mutex.
  return shared.status;
}

void write_status(json::Writer& out, const Status& s) {
  out.begin_object();
  out.key("state").string(run_state_text(s.state));
  out.key("message").string(s.message);
  out.key("engine").string(s.engine);
  out.key("input").string(s.input);
  out.key("appsOutput").string(s.appsOutput);
  out.key("inCall").boolean(s.inCall);
  out.key("bypass").boolean(s.bypass);
  out.key("testOutput").string(s.testOutput);
  out.key("testOnSpeakers").boolean(s.testOnSpeakers);
  out.key("echo").string(echo_state_text(s.echo));
  out.key("inputDb").number(s.inputDb);
  out.key("outputDb").number(s.outputDb);
  // The health key is always written: an object of five numbers, or null when there is no health
  // reading.
  out.key("health");
  if (s.health) {
    out.begin_object();
    out.key("processingAvgMs").number(s.health->processingAvgMs);
    out.key("processingMaxMs").number(s.health->processingMaxMs);
    out.key("underrunMs").number(s.health->underrunMs);
    out.key("droppedMs").number(s.health->droppedMs);
    out.key("queuedMs").number(s.health->queuedMs);
    out.end_object();
  } else {
    out.null();
  }
  out.key("restarts").integer(s.restarts);
  out.end_object();
}

std::string status_json(const Status& status) {
  json::Writer out(json::Writer::Style::Compact);
  write_status(out, status);
  return out.take();
}

std::string status_pretty_json(const Status& status) {
  json::Writer out(json::Writer::Style::Pretty);
  write_status(out, status);
  return out.take();
}

}  // namespace qm_app
