/*
 * Without an engine, a Pipeline only converts the rate, or copies when the rates are within 1 Hz.
 * With an engine, the input goes into an input ring and is drained in slices. Each slice is
 * resampled into an engine-rate ring, and whole blocks are cut from that ring. Each block is
 * enhanced, high-passed, gated and metered, then resampled to the output rate. The rings and
 * reserved vectors persist across calls, so chunks of any length are handled and steady-state
 * calls reuse their storage.
 */
#include "qm-core/pipeline.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qm_core {
namespace {

// This caps how many input samples one slice pops from the input ring.
constexpr std::size_t kScratch = 4096;

}  // namespace

// The times become samples and one-pole coefficients. At 48000 Hz, the hold is 960 samples and
// attack is exp(-1/240), about 0.9958. A larger coefficient means slower movement.
NoiseGate::NoiseGate(double rate)
    : hold_length(static_cast<std::uint64_t>(rate * 20.0 / 1000.0)),
      attack(static_cast<float>(std::exp(-1.0 / (rate * 5.0 / 1000.0)))),
      release(static_cast<float>(std::exp(-1.0 / (rate * 80.0 / 1000.0)))) {}

void NoiseGate::process(std::span<float> samples) {
  for (float& x : samples) {
    const float a = std::fabs(x);
    // The envelope rises with the attack constant when the level is above it, and decays with the
    // release constant otherwise.
    float c = envelope < a ? attack : release;
    envelope = (1.0f - c) * a + envelope * c;
    float target;
    if (envelope > threshold) {
      hold_counter = hold_length;
      target = 1.0f;
    } else if (hold_counter > 0) {
      --hold_counter;
      target = 1.0f;
    } else {
      target = closed_gain;
    }
    // The gain opens with the fast attack constant and closes with the slow release constant, so
    // words are not clipped while the tail fades gradually.
    c = gain < target ? attack : release;
    gain = (1.0f - c) * target + gain * c;
    x = x * gain;
  }
}

Pipeline::Pipeline(std::unique_ptr<Engine> engine, double input_rate, double output_rate) : engine_(std::move(engine)) {
  if (!engine_) {
    // Rates within 1 Hz leave `passthrough_` empty, and process then copies the chunk.
    if (std::fabs(input_rate - output_rate) > 1.0) passthrough_.emplace(input_rate, output_rate);
    return;
  }
  info_ = engine_->info();
  // An engine must take blocks of at least one sample; a zero block would never leave the loop.
  info_.block = std::max<std::uint64_t>(info_.block, 1);
  const double d = static_cast<double>(info_.sample_rate);
  if (std::fabs(input_rate - d) >= 1.0) input_resampler_.emplace(input_rate, d);
  if (std::fabs(output_rate - d) >= 1.0) output_resampler_.emplace(d, output_rate);
  // Resampler's ratio is output over input, so a 48000 Hz input to a 16000 Hz engine gives 1/3
  // engine sample per input sample.
  engine_per_input_ = input_resampler_ ? input_resampler_->ratio() : 1.0;

  // The engine ring holds 256 ms at the engine rate, with at least 4096 samples; 48000 Hz gives
  // 12288.
  engine_ring_.emplace(std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(std::ceil(d * 0.256))));
  const double input_capacity = std::ceil(input_rate * 0.5);
  // The input ring holds half a second at the input rate, with at least 8192 samples. A non-finite
  // or non-positive rate falls back to that minimum.
  input_ring_.emplace(std::max<std::uint64_t>(
      8192, std::isfinite(input_capacity) && input_capacity > 0 ? static_cast<std::uint64_t>(input_capacity) : 0));
  // The cutoff is normalized to the engine's Nyquist frequency; at 16000 Hz, 80 Hz becomes 0.01.
  highpass_ = butterworth_highpass(80.0 / (d * 0.5));
  gate_.emplace(d);
  meter_.emplace(std::vector<std::string>{"input", "enhancer", "highpass", "gate"});
  // Reserving these buffers here lets warm calls to process and run_blocks reuse storage instead
  // of growing it.
  scratch_.reserve(kScratch);
  block_.reserve(info_.block);
  enhanced_.reserve(info_.block);
  gated_.reserve(info_.block);
  engine_out_.reserve(info_.block);
}

std::vector<float> Pipeline::process(std::span<const float> chunk) {
  std::vector<float> output;
  process(chunk, output);
  return output;
}

void Pipeline::process(std::span<const float> chunk, std::vector<float>& output) {
  output.clear();
  // A sample that is not a finite number would stay in the resampler, engine and filter states for
  // the rest of the stream: it enters as silence.
  if (!std::all_of(chunk.begin(), chunk.end(), [](float x) { return std::isfinite(x); })) {
    finite_.assign(chunk.begin(), chunk.end());
    for (float& x : finite_) {
      if (!std::isfinite(x)) x = 0.0f;
    }
    chunk = finite_;
  }
  if (!engine_) {
    if (passthrough_) {
      passthrough_->process(chunk, output);
    } else {
      output.assign(chunk.begin(), chunk.end());
    }
    return;
  }

  input_ring_->push(chunk);
  // Eight blocks are reserved up front; longer output grows the vector as usual.
  output.reserve(8 * info_.block);
  // Drain the input ring in slices small enough that their resampled form always fits the engine
  // ring's free room, and run whole blocks after each slice: a long chunk is processed in full
  // instead of overwriting engine-rate samples that have not been processed yet.
  for (;;) {
    const std::uint64_t room = engine_ring_->capacity() - engine_ring_->len();
    // Two samples are kept back for the resampler's rounding. With 1000 free samples and a ratio
    // of 1/3, the slice is (998)·3 = 2994 input samples.
    const double fits = (static_cast<double>(room) - 2.0) / engine_per_input_;
    const std::size_t slice = static_cast<std::size_t>(std::clamp(fits, 1.0, static_cast<double>(kScratch)));
    scratch_.resize(slice);
    // pop returns how many samples it took, so the vector shrinks to that count, and becomes empty
    // once the input ring is drained.
    scratch_.resize(input_ring_->pop(scratch_));
    if (scratch_.empty()) break;
    if (input_resampler_) {
      input_resampler_->process(scratch_, resampled_);
      engine_ring_->push(resampled_);
    } else {
      engine_ring_->push(scratch_);
    }
    // Blocks are run after every slice, which frees engine-ring room before the next slice is
    // computed.
    run_blocks(output);
  }
}

void Pipeline::run_blocks(std::vector<float>& output) {
  // Samples short of a full block stay in the ring until a later chunk completes the block.
  while (engine_ring_->len() >= info_.block) {
    block_.resize(info_.block);
    engine_ring_->pop(block_);
    auto enhanced = engine_->process_into(block_, engine_out_);
    std::span<const float> result;
    // A failed block goes to the output as the raw input, and the error is counted and remembered
    // for the next report.
    if (!enhanced) {
      ++engine_errors_;
      last_error_ = enhanced.error().display();
      result = block_;
    } else {
      const std::vector<float>& e = engine_out_;
      enhanced_.assign(e.begin(), e.end());
      highpass_.process(enhanced_);
      gated_.assign(enhanced_.begin(), enhanced_.end());
      gate_->process(gated_);
      // Metering needs the four runs to be the same length, so an engine output of another length
      // is passed on but not metered.
      if (e.size() == block_.size()) meter_->add_frame({block_, e, enhanced_, gated_});
      result = gated_;
    }
    if (output_resampler_) {
      output_resampler_->process(result, resampled_);
      output.insert(output.end(), resampled_.begin(), resampled_.end());
    } else {
      output.insert(output.end(), result.begin(), result.end());
    }
  }
}

std::optional<std::string> Pipeline::report() {
  log::FixedText text;
  if (!report_to(text)) return std::nullopt;
  return std::string(text.view());
}

// `engine_errors_` is cumulative. `last_error_` is cleared after it is printed, so the suffix
// appears again only after a new error.
bool Pipeline::report_to(log::FixedText& text) {
  if (!engine_) return false;
  text.append("Pipeline levels: ");
  meter_->report_to(text);
  if (last_error_) {
    text.append(" | engine errors {} (last: {})", engine_errors_, *last_error_);
    last_error_.reset();
  }
  return true;
}

}  // namespace qm_core
