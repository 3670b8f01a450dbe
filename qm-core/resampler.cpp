/*
 * Converts a stream between two rates by linear interpolation, keeping its place across chunks.
 * `consumed_` counts input samples and `produced_` counts output samples, and `previous_` holds
 * the last input sample to bridge chunk boundaries. Before downsampling, two identical Butterworth
 * low-pass sections filter the input; after upsampling, they filter the output.
 */
#include "qm-core/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qm-core/fatal.hpp"
#include "qm-core/log.hpp"

namespace qm_core {
namespace {

bool usable_rate(double rate) { return std::isfinite(rate) && rate > 0.0; }

// NaN becomes 0, and values beyond the int64 range clamp to its ends, so the cast never overflows.
std::int64_t saturating_floor(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace

Resampler::Resampler(double input_rate, double output_rate)
    : ratio_(output_rate / input_rate),
      downsampling_(input_rate > output_rate),
      valid_(usable_rate(input_rate) && usable_rate(output_rate) && usable_rate(ratio_)) {
  if (!valid_) {
    // A zero, negative or non-finite rate has no time axis to interpolate on; pass the audio through
    // rather than spin or index outside the chunk.
    log::warn("qm_core::resampler", "cannot resample from {} Hz to {} Hz; passing audio through", input_rate,
              output_rate);
    ratio_ = 1.0;
    downsampling_ = false;
    return;
  }
  if (ratio_ != 1.0) {
    // The cutoff is 90% of the lower Nyquist frequency, expressed relative to the higher one; for
    // 48000 to 16000 Hz it is 7200/24000 = 0.3.
    const double fc = (std::min(input_rate, output_rate) * 0.5 * 0.9) / (std::max(input_rate, output_rate) * 0.5);
    const Biquad section = butterworth_lowpass(fc);
    filter_ = std::array<Biquad, 2>{section, section};
  }
}

std::vector<float> Resampler::process(std::span<const float> chunk) {
  std::vector<float> out;
  process(chunk, out);
  return out;
}

void Resampler::process(std::span<const float> chunk, std::vector<float>& out) {
  out.clear();
  if (ratio_ == 1.0) {
    out.assign(chunk.begin(), chunk.end());
    return;
  }
  const std::size_t n = chunk.size();
  if (n == 0) return;

  std::vector<float>& copy = filtered_;
  copy.assign(chunk.begin(), chunk.end());
  if (downsampling_ && filter_)
    for (Biquad& section : *filter_) section.process(copy);

  // `t` is where this chunk's first sample sits on the input time axis.
  const double t = static_cast<double>(consumed_);
  consumed_ += n;
  out.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio_)) + 1);

  const double last = t + static_cast<double>(n) - 1.0;
  for (;;) {
    // Output sample k sits at input position k / ratio. For a ratio of 2, a 3-sample chunk at t=0
    // yields positions 0, 0.5, 1, 1.5 and 2, and stops at 2.5, which is past `last`.
    const double g = static_cast<double>(produced_) / ratio_;
    if (!(g <= last)) break;
    // In that example's next chunk, t=3 and g=2.5, so i = floor(-0.5) = -1. The sample is
    // interpolated halfway between `previous_` and the chunk's first sample.
    const std::int64_t i = saturating_floor(g - t);
    if (i < -1 || (i == -1 && !has_previous_)) fatal("a negative index only occurs after a previous chunk");
    const float left = i == -1 ? previous_ : copy[static_cast<std::size_t>(i)];
    // Past the chunk's end the right neighbour is the left one; this happens only when g equals
    // `last` and frac is 0.
    const float right = static_cast<std::size_t>(i + 1) < n ? copy[static_cast<std::size_t>(i + 1)] : left;
    const float frac = static_cast<float>((g - t) - static_cast<double>(i));
    out.push_back((right - left) * frac + left);
    ++produced_;
  }

  has_previous_ = true;
  // The last sample is saved after filtering, so interpolation across the next boundary uses the
  // same filtered signal.
  previous_ = copy.back();
  if (!downsampling_ && filter_ && !out.empty())
    for (Biquad& section : *filter_) section.process(out);
}

}  // namespace qm_core
