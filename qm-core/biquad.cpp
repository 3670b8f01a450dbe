/*
 * Designs second-order Butterworth sections by the bilinear transform. warp prewarps the corner
 * and computes the normaliser and feedback terms both designs share; each design then sets only
 * its numerator.
 */
#include "qm-core/biquad.hpp"

#include <algorithm>
#include <cmath>

namespace qm_core {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2 = 1.4142135623730951;

struct Warped {
  double k2, n, a1, a2;
};

Warped warp(double fc) {
  // The clamp keeps tan finite, since fc = 1 would put its argument at pi/2.
  fc = std::min(std::max(fc, 0.001), 0.999);
  const double k = std::tan(fc * kPi * 0.5);
  const double k2 = k * k;
  // Example: fc 0.5 gives k = 1, n = 1/(2+sqrt2) ≈ 0.293, a1 = 0 and a2 ≈ 0.172.
  const double n = 1.0 / ((k * kSqrt2 + 1.0) + k2);
  return {k2, n, 2.0 * (k2 - 1.0) * n, ((1.0 - k * kSqrt2) + k2) * n};
}

}  // namespace

Biquad butterworth_lowpass(double fc) {
  const Warped w = warp(fc);
  Biquad b;
  b.b0 = static_cast<float>(w.k2 * w.n);
  b.b1 = static_cast<float>(2.0 * w.k2 * w.n);
  b.b2 = b.b0;
  b.a1 = static_cast<float>(w.a1);
  b.a2 = static_cast<float>(w.a2);
  return b;
}

Biquad butterworth_highpass(double fc) {
  const Warped w = warp(fc);
  Biquad b;
  b.b0 = static_cast<float>(w.n);
  b.b1 = static_cast<float>(-2.0 * w.n);
  b.b2 = static_cast<float>(w.n);
  b.a1 = static_cast<float>(w.a1);
  b.a2 = static_cast<float>(w.a2);
  return b;
}

}  // namespace qm_core
