/*
 * Builds, runs and tears down one live audio session. `start` resolves the microphone, the outputs
 * (each device once) and, when echo cancellation is asked for, the speaker reference. It then
 * builds the engine, pipeline and optional echo canceller, spawns the processing thread, opens
 * outputs, keep-alive and loopback, and opens the microphone last. The loopback and microphone
 * capture threads feed one chunk channel whose receiver the processing thread owns. Render queues
 * and stats are shared between that thread and the output streams. `stop` joins the capture
 * threads before the processing thread, and that before keep-alive and outputs; `error` returns
 * the first recorded failure text.
 */
#include "qm-win/session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qm-core/log.hpp"
#include "qm-core/os_error.hpp"
#include "qm-engine/echo/aec3.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-win/endpoints.hpp"

namespace qm_win {

namespace {

constexpr std::string_view kTarget = "qm_win::session";

std::string thread_error_text(const layer::SpawnResult& spawned) {
  // With an OS code the text comes from `io_error_text`; without one, `spawn_error` falls back to
  // `E_UNEXPECTED`.
  if (spawned.os_error) return qm_core::io_error_text(static_cast<int>(*spawned.os_error));
  return spawn_error(spawned).text();
}

}  // namespace

void log_echo_skipped(std::string_view name, const FormFactor& form_factor) {
  qm_core::log::info(kTarget, "Speaker echo cancellation skipped: '{}' is {}, not speakers", name,
                     form_factor.text());
}

qm_core::Result<Session> Session::start(SessionConfig config) { return start(std::move(config), qm_engine::aec3_api()); }

qm_core::Result<Session> Session::start(SessionConfig config, const qm_core::Aec3Api& echo_api) {
  // 1. Microphone.
  auto input = find_endpoint(Direction::Capture, config.input);
  if (!input) return qm_core::fail(input.error());

  // 2. Outputs, each device once.
  std::vector<Endpoint> output_endpoints;
  for (const auto& entry : config.outputs) {
    auto endpoint = find_endpoint(Direction::Render, entry);
    if (!endpoint) return qm_core::fail(endpoint.error());
    // Duplicates are matched by endpoint id and the first occurrence wins, so a device listed
    // twice gets one stream and one queue.
    const bool taken = std::ranges::any_of(output_endpoints, [&](const Endpoint& e) { return e.id == endpoint->id; });
    if (!taken) output_endpoints.push_back(*std::move(endpoint));
  }

  // 3. Echo cancellation.
  std::optional<Endpoint> reference;
  bool echo_on = false;
  // Mode 0 never looks up the reference, so a bad reference id cannot fail a session without echo
  // cancellation.
  if (config.echo_mode != 0) {
    auto endpoint = find_endpoint(Direction::Render, config.reference);
    if (!endpoint) return qm_core::fail(endpoint.error());
    reference = *std::move(endpoint);
    echo_on = true;
    // Mode 1 still records the non-speaker reference in the session but leaves `echo_on` false, so
    // no canceller, keep-alive or loopback is made for it.
    if (config.echo_mode == 1 && reference->form_factor.kind != FormFactor::Kind::Speakers) {
      log_echo_skipped(reference->name, reference->form_factor);
      echo_on = false;
    }
  }

  // 4-6. Engine, pipeline, echo canceller.
  auto built = qm_engine::build_engine(config.kind, config.device, config.models_dir, config.verbose);
  if (!built) return qm_core::fail(built.error());
  auto pipeline = std::make_unique<qm_core::Pipeline>(std::move(built->engine), kTimelineRate, kTimelineRate);
  std::optional<qm_core::EchoCanceller> echo;
  if (echo_on) {
    auto created = qm_core::EchoCanceller::create(echo_api);
    if (!created) return qm_core::fail(created.error());
    echo.emplace(*std::move(created));
  }

  // 7-9. Queues, statistics, channel.
  std::vector<std::shared_ptr<RenderQueue>> queues;
  // One queue per deduplicated output, in the same order; step 12 pairs `queues[i]` with
  // `output_endpoints[i]`.
  for (std::size_t i = 0; i < output_endpoints.size(); ++i) queues.push_back(std::make_shared<RenderQueue>());
  auto stats = std::make_shared<SessionStats>();
  ChunkChannel channel = capture_channel(kCaptureChannelCapacity);

  // 10. The processing thread.
  ProcessingInput processing{std::move(channel.receiver), std::move(echo), std::move(pipeline), queues, stats};
  auto spawned = layer::backend()->spawn_thread(
      "qm-process", [input = std::make_shared<ProcessingInput>(std::move(processing))]() mutable {
        processing_thread(std::move(*input));
      });
  // Nothing else runs yet, so returning drops the pipeline, canceller and channel with no thread
  // to stop.
  if (!spawned.thread) return qm_core::fail("cannot start processing thread: " + thread_error_text(spawned));

  // 11. The session, no streams yet. From here a failure stops what runs by dropping it.
  Session session;
  session.input = *std::move(input);
  session.output_endpoints = std::move(output_endpoints);
  session.engine_label = std::move(built->label);
  session.reference = std::move(reference);
  session.echo_active = echo_on;
  session.queues = std::move(queues);
  session.stats = stats;
  session.processing = std::move(*spawned.thread);

  // The sender stays outside the session, so `fail_started` releases it itself before `stop()`
  // joins the processing thread, as capture threads release theirs on exit.
  ChunkSender mic_sender = std::move(channel.sender);
  auto fail_started = [&](std::string text) -> qm_core::Result<Session> {
    mic_sender.release();
    session.stop();
    return qm_core::fail(std::move(text));
  };

  // 12. Outputs.
  for (std::size_t i = 0; i < session.output_endpoints.size(); ++i) {
    const Endpoint& endpoint = session.output_endpoints[i];
    auto stream = open_output(endpoint.id, kTimelineRate, config.render_buffer_ms, session.queues[i], session.stats);
    if (!stream) return fail_started(fmt::format("cannot open output '{}': {}", endpoint.name, stream.error().text()));
    session.outputs.push_back(*std::move(stream));
  }

  // 13. Keep-alive and speaker reference.
  if (echo_on) {
    const Endpoint& speakers = *session.reference;
    const bool is_output =
        std::ranges::any_of(session.output_endpoints, [&](const Endpoint& e) { return e.id == speakers.id; });
    if (!is_output) {
      // The queue is private and never fed, so the render thread writes only low-water silence,
      // keeping the speakers running for the loopback to capture.
      auto stream = open_output(speakers.id, kTimelineRate, kKeepAliveBufferMs, std::make_shared<RenderQueue>());
      if (!stream) return fail_started(fmt::format("cannot keep '{}' active: {}", speakers.name, stream.error().text()));
      session.keep_alive = *std::move(stream);
    }
    // `mic_sender` is copied here and moved into the microphone at step 14, so both captures feed
    // the same channel.
    auto stream = open_capture(speakers.id, CaptureOptions{ChunkKind::Reference, nullptr}, mic_sender);
    if (!stream)
      return fail_started(
          fmt::format("cannot capture speaker reference from '{}': {}", speakers.name, stream.error().text()));
    session.loopback = *std::move(stream);
  }

  // 14. Microphone.
  CaptureOptions mic_options{ChunkKind::Microphone, stats};
  // After each packet it delivers, the microphone thread sets the loopback's event, which wakes
  // the reference thread early instead of waiting out its timeout.
  if (session.loopback) mic_options.wake_reference = session.loopback->wake;
  auto stream = open_capture(session.input.id, std::move(mic_options), std::move(mic_sender));
  if (!stream)
    return fail_started(fmt::format("cannot open microphone '{}': {}", session.input.name, stream.error().text()));
  session.mic = *std::move(stream);
  return session;
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // This session's threads are joined before it takes over the other's, so no running stream is
    // dropped unjoined.
    stop();
    outputs = std::move(other.outputs);
    queues = std::move(other.queues);
    input = std::move(other.input);
    output_endpoints = std::move(other.output_endpoints);
    engine_label = std::move(other.engine_label);
    reference = std::move(other.reference);
    echo_active = other.echo_active;
    stats = std::move(other.stats);
    mic = std::move(other.mic);
    loopback = std::move(other.loopback);
    keep_alive = std::move(other.keep_alive);
    processing = std::move(other.processing);
  }
  return *this;
}

void Session::stop() {
  // Capture threads stop first, so no new chunks arrive while the processing thread is joined;
  // each member is reset or cleared, which makes a second call a no-op.
  if (mic) {
    mic->stop_and_join();
    mic.reset();
  }
  if (loopback) {
    loopback->stop_and_join();
    loopback.reset();
  }
  // Outputs are stopped only after processing ends, so their queues outlive the last push.
  if (processing.joinable()) processing.join();
  if (keep_alive) {
    keep_alive->stop_and_join();
    keep_alive.reset();
  }
  for (OutputStream& output : outputs) output.stop_and_join();
  outputs.clear();
}

// Sources are checked in a fixed order (stats, microphone, loopback, outputs in order,
// keep-alive), and the first non-empty slot wins.
std::optional<std::string> Session::error() const {
  if (stats) {
    if (auto text = stats->error_text()) return text;
  }
  if (mic && mic->error) {
    if (auto text = mic->error->get()) return text;
  }
  if (loopback && loopback->error) {
    if (auto text = loopback->error->get()) return text;
  }
  for (const OutputStream& output : outputs) {
    if (output.error) {
      if (auto text = output.error->get()) return text;
    }
  }
  if (keep_alive && keep_alive->error) {
    if (auto text = keep_alive->error->get()) return text;
  }
  return std::nullopt;
}

}  // namespace qm_win
