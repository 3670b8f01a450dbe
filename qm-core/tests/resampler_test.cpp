/*
 * Checks the Resampler only through its outputs. Cutting a stream into chunks, down to one sample
 * per call, must give the same samples as a single call. Upsampling holds back the positions past
 * the last input. A unit ratio, or a rate that cannot be used, copies the input unchanged. The
 * first downsampled sample must equal the low-pass's b0 applied twice.
 */
#include "qm-core/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm_core {
namespace {

// A sine of amplitude 0.5 at `freq`, sampled at `rate`, that always starts at phase zero.
std::vector<float> tone(std::size_t n, double freq, double rate) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * freq * i / rate));
  return x;
}

// Takes `a` by value so it can append to it and return it without a further copy.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 960 samples at 48 kHz are split as 480 + 480. Each half at a 3:1 ratio gives exactly 160
// outputs, so no fractional position carries over and the halves must match the whole bit for bit.
TEST(Resampler, DownsamplingIsChunkInvariant) {
  const auto input = tone(960, 440, 48000);
  Resampler whole(48000, 16000);
  const auto once = whole.process(input);
  Resampler split(48000, 16000);
  const auto first = split.process(std::span(input).first(480));
  const auto second = split.process(std::span(input).subspan(480));
  EXPECT_EQ(first.size(), 160u);
  EXPECT_EQ(second.size(), 160u);
  EXPECT_EQ(concat(first, second), once);
}

TEST(Resampler, UpsamplingOneSampleAtATimeMatchesOneChunk) {
  const auto input = tone(400, 300, 16000);
  Resampler whole(16000, 48000);
  const auto once = whole.process(input);
  // Feeds 400 samples at 16 kHz one per call. The total output count must match the single call
  // exactly, while the values may differ slightly.
  Resampler single(16000, 48000);
  std::vector<float> pieces;
  for (float x : input) pieces = concat(pieces, single.process(std::span(&x, 1)));
  ASSERT_EQ(pieces.size(), once.size());
  // Equal up to the rounding of the fraction, which is taken from a different chunk start.
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_NEAR(pieces[i], once[i], 1e-6) << i;
}

// At 3x, 256 inputs map to 768 positions. The first call returns 766 because it holds back the
// positions past the last sample. The second call emits those two plus 766 new ones, for 768.
TEST(Resampler, UpsamplingHoldsBackPositionsPastTheLastSample) {
  Resampler r(16000, 48000);
  EXPECT_EQ(r.process(std::vector<float>(256, 0.1f)).size(), 766u);
  EXPECT_EQ(r.process(std::vector<float>(256, 0.1f)).size(), 768u);
}

TEST(Resampler, UnitRatioIsACopyWithoutFilter) {
  Resampler r(48000, 48000);
  EXPECT_FALSE(r.has_filter());
  const std::vector<float> in{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(r.process(in), in);
}

// The low-pass corner is 90% of the output Nyquist, over the input Nyquist: 16000 * 0.5 * 0.9 =
// 7200, and 7200 / 24000 = 0.3. The first output sits on the first input.
TEST(Resampler, FirstDownsampledSampleIsTheFilteredFirstInput) {
  Resampler r(48000, 16000);
  const auto out = r.process(std::vector<float>{1.0f, 0.0f, 0.0f});
  ASSERT_EQ(out.size(), 1u);
  // b0 of the two identical sections applied twice to a unit impulse's first sample.
  const Biquad lp = butterworth_lowpass((16000 * 0.5 * 0.9) / (48000 * 0.5));
  EXPECT_FLOAT_EQ(out[0], lp.b0 * lp.b0);
}

TEST(Resampler, EmptyChunkChangesNothing) {
  // Only `a` receives an empty chunk first, so equal later output shows that an empty call moves
  // neither the filter state nor the position.
  Resampler a(48000, 16000), b(48000, 16000);
  const auto input = tone(480, 100, 48000);
  EXPECT_TRUE(a.process({}).empty());
  EXPECT_EQ(a.process(input), b.process(input));
}

TEST(Resampler, UnusableRatesPassAudioThroughInsteadOfSpinning) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative, NaN, infinite and denormal rates are each rejected by valid(), and process
  // then returns the input as is.
  const std::pair<double, double> cases[] = {{0, 48000}, {48000, 0}, {-16000, 48000}, {48000, -1}, {nan, 48000},
                                             {48000, inf}, {1e-320, 48000}};
  const std::vector<float> in{0.25f, -0.5f, 0.75f};
  for (auto [from, to] : cases) {
    Resampler r(from, to);
    EXPECT_FALSE(r.valid()) << from << " -> " << to;
    EXPECT_EQ(r.process(in), in) << from << " -> " << to;
  }
}

}  // namespace
}  // namespace qm_core
