#pragma once
// The echo front end: the microphone and the captured speaker output (the reference) on one 48 kHz
// sample timeline, the last 2 s of reference kept by position, and each complete 10 ms microphone frame
// run through the AEC3 echo canceller together with the reference of exactly the same moment.
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qm-core/aec3_api.hpp"
#include "qm-core/level_meter.hpp"
#include "qm-core/resampler.hpp"
#include "qm-core/result.hpp"

namespace qm_core {

inline constexpr double kEchoRate = 48000.0;
inline constexpr std::int64_t kEchoFrame = 480;             // 10 ms
inline constexpr std::int64_t kReferenceSlots = 96000;      // 2 s of reference
inline constexpr std::int64_t kMaxPendingMic = 9600;        // 200 ms waiting for its reference
inline constexpr std::int64_t kNoPosition = std::numeric_limits<std::int64_t>::min();

struct EchoError {
  enum class Kind : std::uint8_t { InvalidSampleRate = 0, ReferenceStopped = 1, Failed = 2 };
  Kind kind;
  std::int32_t code = 0;  // the canceller's code, for Failed

  static EchoError invalid_sample_rate() { return {Kind::InvalidSampleRate, 0}; }
  static EchoError reference_stopped() { return {Kind::ReferenceStopped, 0}; }
  static EchoError failed(std::int32_t code) { return {Kind::Failed, code}; }
  std::string display() const;
  bool operator==(const EchoError&) const = default;
};

struct AlignedChunk {
  std::span<const float> samples;  // at 48 kHz: the input itself, or the aligner's resampled copy (valid until its next call)
  std::int64_t start = 0;      // timeline position of the first sample
  bool reset = false;          // the aligner realigned on this chunk
};

// Places one stream's chunks on the 48 kHz timeline: ignores jitter of up to 2 samples, absorbs a steady
// drift one sample per chunk, takes over an offset of 49 to 240 samples at once, and restarts the stream
// (a new resampler, reset set) on a larger jump or a rate change.
class StreamAligner {
 public:
  // Rates that are not finite, or outside 1 Hz to 1 MHz, give InvalidSampleRate and change nothing.
  std::expected<AlignedChunk, EchoError> align(std::span<const float> samples, double rate, std::int64_t position);

 private:
  bool initialised_ = false;
  std::int64_t predicted_ = 0;
  std::optional<Resampler> resampler_;
  std::vector<float> resampled_;
  double rate_ = 0.0;
  std::int64_t running_ = 0;
};

class EchoCanceller {
 public:
  // Creates the canceller instance through `api`. Error: "The echo canceller could not initialize.".
  static Result<EchoCanceller> create(const Aec3Api& api);

  EchoCanceller(EchoCanceller&&) noexcept = default;
  EchoCanceller& operator=(EchoCanceller&&) noexcept = default;
  ~EchoCanceller() = default;

  std::expected<void, EchoError> push_reference(std::span<const float> samples, double rate, std::int64_t position);
  std::expected<void, EchoError> push_mic(std::span<const float> samples, double rate, std::int64_t position);
  // The echo-free microphone samples of every frame whose reference has arrived (a multiple of 480).
  std::expected<std::vector<float>, EchoError> process();
  // The same into `output` (replaced; its storage kept).
  std::expected<void, EchoError> process(std::vector<float>& output);

  // "AEC3 levels while speaking: {}; playback: {}" with both meters' reports; starts new periods.
  std::string levels_report();
  // The same text appended in place, without allocating.
  void levels_report_to(log::FixedText& text);

 private:
  struct Destroy {
    void (*destroy)(Aec3Instance*);
    void operator()(Aec3Instance* h) const { destroy(h); }
  };

  EchoCanceller(const Aec3Api& api, Aec3Instance* instance);

  const Aec3Api* api_;
  std::unique_ptr<Aec3Instance, Destroy> canceller_;
  StreamAligner mic_aligner_;
  StreamAligner reference_aligner_;
  std::vector<float> reference_samples_;
  std::vector<std::int64_t> reference_positions_;
  std::vector<float> pending_mic_;
  LevelMeter mic_meter_{{"mic", "output", "reference"}};
  LevelMeter reference_meter_{{"reference"}};
  std::int64_t reference_end_ = kNoPosition;
  std::int64_t mic_position_ = 0;
};

}  // namespace qm_core
