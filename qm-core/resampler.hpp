#pragma once
// Streaming sample-rate conversion by linear interpolation, with a two-section low-pass against
// aliasing (before, when downsampling) or imaging (after, when upsampling). All chunks of one stream
// share one time axis, so the output does not depend on how the input is cut into chunks.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qm-core/biquad.hpp"

namespace qm_core {

class Resampler {
 public:
  Resampler(double input_rate, double output_rate);

  std::vector<float> process(std::span<const float> chunk);
  // The same into `out` (replaced; its storage kept).
  void process(std::span<const float> chunk, std::vector<float>& out);

  double ratio() const { return ratio_; }
  bool has_filter() const { return filter_.has_value(); }
  // False when a rate was not a finite positive number: such a resampler passes samples through.
  bool valid() const { return valid_; }

 private:
  std::optional<std::array<Biquad, 2>> filter_;
  std::vector<float> filtered_;  // the chunk after the anti-aliasing filter
  bool has_previous_ = false;
  float previous_ = 0.0f;
  double ratio_;
  std::uint64_t consumed_ = 0;
  std::uint64_t produced_ = 0;
  bool downsampling_;
  bool valid_;
};

}  // namespace qm_core
