#pragma once
// The chain that turns the microphone stream into the cleaned stream: resample to the engine's rate,
// cut into the engine's blocks, enhance, high-pass at 80 Hz, gate the residual noise, meter four
// stages, resample back. Without an engine it only converts the rate.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qm-core/biquad.hpp"
#include "qm-core/engine.hpp"
#include "qm-core/level_meter.hpp"
#include "qm-core/resampler.hpp"
#include "qm-core/ring_buffer.hpp"

namespace qm_core {

// Opens between words with a 5 ms time constant once the smoothed level passes the threshold, holds
// for 20 ms after it falls below, then closes towards about -70 dB with an 80 ms time constant.
struct NoiseGate {
  std::uint64_t hold_length = 0;
  std::uint64_t hold_counter = 0;
  float threshold = 0.008f;
  float attack = 0;
  float release = 0;
  float closed_gain = 0.000316f;
  float envelope = 0.0f;
  float gain = 1.0f;

  explicit NoiseGate(double rate);
  void process(std::span<float> samples);
};

class Pipeline {
 public:
  Pipeline(std::unique_ptr<Engine> engine, double input_rate, double output_rate);

  std::vector<float> process(std::span<const float> chunk);
  // The same into `output` (replaced; its storage kept, so a warm caller does not allocate).
  void process(std::span<const float> chunk, std::vector<float>& output);
  // "Pipeline levels: ..." (and the engine-error suffix); none without an engine. Starts a new period.
  std::optional<std::string> report();
  // The same text appended in place, without allocating; false (nothing appended) without an engine.
  bool report_to(log::FixedText& text);

  bool has_engine() const { return engine_ != nullptr; }
  std::uint64_t engine_errors() const { return engine_errors_; }

 private:
  void run_blocks(std::vector<float>& output);

  // Pass-through mode keeps only this resampler; engine mode uses the rest.
  std::optional<Resampler> passthrough_;

  std::unique_ptr<Engine> engine_;
  EngineInfo info_{};
  std::optional<NoiseGate> gate_;
  std::optional<LevelMeter> meter_;
  std::vector<float> finite_;  // the chunk with its non-finite samples as 0
  std::vector<float> scratch_;
  std::vector<float> block_;
  std::vector<float> engine_out_;
  std::vector<float> resampled_;
  std::vector<float> enhanced_;
  std::vector<float> gated_;
  std::optional<std::string> last_error_;
  std::optional<Resampler> input_resampler_;
  std::optional<Resampler> output_resampler_;
  Biquad highpass_;
  std::optional<RingBuffer> engine_ring_;
  std::optional<RingBuffer> input_ring_;
  std::uint64_t engine_errors_ = 0;
  double engine_per_input_ = 1.0;  // engine-rate samples per input sample
};

}  // namespace qm_core
