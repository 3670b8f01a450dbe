#pragma once
// One running arrangement of the live audio: a microphone, zero or more outputs, one engine with its
// pipeline and, when it applies, speaker echo cancellation fed by a loopback capture of the speakers.
// Owned and used by one thread (the controller); its threads share only atomics, queues and error slots.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qm-core/aec3_api.hpp"
#include "qm-core/engine.hpp"
#include "qm-core/result.hpp"
#include "qm-win/endpoint.hpp"
#include "qm-win/processing.hpp"
#include "qm-win/streams.hpp"

namespace qm_win {

struct SessionConfig {
  // Render endpoints in order; an entry without an id is the default render endpoint.
  std::vector<std::optional<std::string>> outputs;
  std::filesystem::path models_dir;
  // The microphone; none: the default capture endpoint.
  std::optional<std::string> input;
  // The speakers whose playback is removed from the microphone; none: the default render endpoint.
  std::optional<std::string> reference;
  std::uint64_t render_buffer_ms = 30;
  bool verbose = false;
  qm_core::DeviceChoice device = qm_core::DeviceChoice::Cpu;
  // 0: no echo cancellation; 1: only when the reference is speakers; 2 or more: always.
  std::uint8_t echo_mode = 0;
  qm_core::EngineKind kind = qm_core::EngineKind::Standard;
};

class Session {
 public:
  // Resolves the endpoints, builds the engine, pipeline and echo canceller, starts every thread.
  static qm_core::Result<Session> start(SessionConfig config);
  // The same with the echo canceller built through the given entry points.
  static qm_core::Result<Session> start(SessionConfig config, const qm_core::Aec3Api& echo_api);

  Session() = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { stop(); }

  // Stops and joins every thread: microphone, speaker reference, processing, keep-alive, outputs.
  // A second call does nothing.
  void stop();
  // The first failure text recorded by the session's threads.
  std::optional<std::string> error() const;

  std::vector<OutputStream> outputs;
  std::vector<std::shared_ptr<RenderQueue>> queues;
  Endpoint input;
  std::vector<Endpoint> output_endpoints;
  std::string engine_label;
  std::optional<Endpoint> reference;
  bool echo_active = false;
  std::shared_ptr<SessionStats> stats;
  std::optional<CaptureStream> mic;
  std::optional<CaptureStream> loopback;
  std::optional<OutputStream> keep_alive;
  std::thread processing;
};

// "Speaker echo cancellation skipped: '{}' is {}, not speakers" at Info.
void log_echo_skipped(std::string_view name, const FormFactor& form_factor);

}  // namespace qm_win
