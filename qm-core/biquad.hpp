#pragma once
// One second-order filter section in direct form I.
#include <span>

namespace qm_core {

struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // Filters the run in place.
  void process(std::span<float> samples) {
    for (float& s : samples) {
      const float x = s;
      const float y = ((b0 * x + b1 * x1) + b2 * x2) - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      s = y;
    }
  }
};

// The bilinear Butterworth low-pass and high-pass sections used across the chain; fc is the corner as a
// fraction of the Nyquist frequency, clamped to [0.001, 0.999]. Designed in double, stored in float.
Biquad butterworth_lowpass(double fc);
Biquad butterworth_highpass(double fc);

}  // namespace qm_core
