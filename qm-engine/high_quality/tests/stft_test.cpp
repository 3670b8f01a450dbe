/*
 * Checks the short-time Fourier analysis and synthesis, which run one hop of kStftHop samples at a
 * time on a state block. stft_analyze fills spectrum_re/im from the new hop plus the stored
 * history. stft_synthesize reads masked_re/im and overlap-adds into overlap_tail, giving a hop of
 * output delayed by kStftHistory (704) samples; copying the spectrum into the masked arrays acts
 * as a unit mask. The full path goes through two fast_pow power steps, so it is held to a loose
 * error band. The bare framing, FFT and overlap-add path is held to near float precision.
 */
#include "qm-engine/high_quality/stft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "qm-engine/high_quality/fast_power.hpp"
#include "qm-engine/high_quality/fft.hpp"
#include "uniform_noise.hpp"

namespace qm_engine::native {
namespace {

using testing_support::uniform_noise;

using StatePtr = std::unique_ptr<FeMediumState, void (*)(FeMediumState*)>;

StatePtr fresh_state() {
  // The FFT tables are process-wide and must be built before any transform; stft_init then writes
  // the windows into the block and resets its streaming buffers.
  fft_tables_init();
  StatePtr state(alloc_state_block(), free_state_block);
  stft_init(*state);
  return state;
}

double rms(const float* x, std::size_t n) {
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += static_cast<double>(x[i]) * x[i];
  // n must be nonzero, or the division gives NaN.
  return std::sqrt(acc / static_cast<double>(n));
}

// RMS of out[i] - in[i - delay] over the output samples from `from` on.
double delayed_error(const std::vector<float>& in, const std::vector<float>& out, int delay, std::size_t from) {
  double acc = 0.0;
  for (std::size_t i = from; i < out.size(); ++i) {
    // Callers keep from >= delay so that the input index stays in range.
    const double d = out[i] - in[i - delay];
    acc += d * d;
  }
  return std::sqrt(acc / static_cast<double>(out.size() - from));
}

TEST(FastPower, FollowsThePowerLawWithinThePolynomialError) {
  struct Case {
    float exponent;
    double max_relative_error;
  };
  for (const Case c : {Case{kAnalysisExponent, 0.015}, Case{kSynthesisExponent, 0.05}, Case{0.3f, 0.015}}) {
    EXPECT_EQ(fast_pow(1.0f, c.exponent), 1.0f);
    double worst = 0.0;
    // Inputs are powers of two from 2^-30 to 2^30, stepped by 0.01 in the exponent.
    for (double lg = -30.0; lg <= 30.0; lg += 0.01) {
      const float p = static_cast<float>(std::exp2(lg));
      const double want = std::pow(static_cast<double>(p), static_cast<double>(c.exponent));
      worst = std::max(worst, std::abs(fast_pow(p, c.exponent) / want - 1.0));
    }
    EXPECT_LT(worst, c.max_relative_error) << "exponent " << c.exponent;
    // The lower bound means an exact pow would fail, so the test pins down the approximation
    // itself.
    EXPECT_GT(worst, 1e-3) << "the polynomial error is part of the law";
  }
  // The exponent of the result stays a normal power of two at both ends.
  EXPECT_TRUE(std::isnormal(fast_pow(1e-20f, kSynthesisExponent)));
  EXPECT_TRUE(std::isfinite(fast_pow(3e38f, kSynthesisExponent)));
}

TEST(StftWindows, HannAndItsOverlapAddComplement) {
  const StatePtr state = fresh_state();
  const float* w = state->analysis_window;
  const float* ws = state->synthesis_window;
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[512], 1.0f);
  // The analysis window is symmetric about sample 512, where it peaks at 1.
  for (int n = 1; n < kStftFrame; ++n) EXPECT_EQ(w[n], w[kStftFrame - n]) << n;
  // The windows applied twice sum to 1/1024 at every sample of a hop.
  for (int n = 0; n < kStftHop; ++n) {
    double sum = 0.0;
    for (int i = n; i < kStftFrame; i += kStftHop) sum += static_cast<double>(w[i]) * ws[i];
    // The sum is scaled by 1024 so that the tolerance is relative to 1.
    EXPECT_NEAR(sum * 1024.0, 1.0, 1e-6) << n;
  }
  for (int n = 0; n < kStftHistory; ++n) {
    EXPECT_EQ(state->history[n], 0.0f);
    EXPECT_EQ(state->overlap_tail[n], 0.0f);
  }
}

TEST(Stft, SilenceGivesZeros) {
  const StatePtr state = fresh_state();
  std::vector<float> in(kStftHop, 0.0f), out(kStftHop, 1.0f);
  for (int frame = 0; frame < 4; ++frame) {
    stft_analyze(*state, in.data());
    for (int k = 0; k < kStftBins; ++k) {
      ASSERT_EQ(state->spectrum_re[k], 0.0f);
      ASSERT_EQ(state->spectrum_im[k], 0.0f);
    }
    std::memcpy(state->masked_re, state->spectrum_re, sizeof state->masked_re);
    std::memcpy(state->masked_im, state->spectrum_im, sizeof state->masked_im);
    stft_synthesize(*state, out.data());
    // out starts at 1.0, so every sample must have been written as zero.
    for (float v : out) ASSERT_EQ(v, 0.0f);
  }
}

TEST(Stft, UncompressedOverlapAddReconstructsTheInput) {
  const StatePtr state = fresh_state();
  const int frames = 12;
  const std::vector<float> in = uniform_noise(static_cast<std::size_t>(frames) * kStftHop, 5);
  std::vector<float> out(in.size());
  float re[kFftBins], im[kFftBins];
  for (int f = 0; f < frames; ++f) {
    // Calling the framing, FFT and overlap-add steps directly skips the power steps and leaves
    // only rounding error.
    stft_frame_input(*state, in.data() + f * kStftHop);
    rfft_forward(state->frame_buffer, re, im);
    rfft_inverse(re, im, state->frame_buffer);
    stft_overlap_add(*state, out.data() + f * kStftHop);
  }
  // From the third frame on every output sample has all of its overlapping frames.
  const std::size_t from = 3 * kStftHop;
  double worst = 0.0;
  // 704 is the delay kStftHistory between input and output.
  for (std::size_t i = from; i < out.size(); ++i) worst = std::max(worst, std::abs(double(out[i]) - in[i - 704]));
  EXPECT_LT(worst, 2e-6);
}

TEST(Stft, UnitMaskReturnsTheInputDelayedBy704) {
  const StatePtr state = fresh_state();
  const int frames = 40;
  const std::vector<float> in = uniform_noise(static_cast<std::size_t>(frames) * kStftHop, 7);
  std::vector<float> out(in.size());
  for (int f = 0; f < frames; ++f) {
    stft_analyze(*state, in.data() + f * kStftHop);
    std::memcpy(state->masked_re, state->spectrum_re, sizeof state->masked_re);
    std::memcpy(state->masked_im, state->spectrum_im, sizeof state->masked_im);
    stft_synthesize(*state, out.data() + f * kStftHop);
  }
  const double level = rms(in.data(), in.size());
  // The two power approximations leave a gain error of a few percent per bin, about 2 % RMS.
  const std::size_t from = 3 * kStftHop;
  const double error = delayed_error(in, out, kStftHistory, from) / level;
  EXPECT_LT(error, 0.035);
  // The lower bound shows that the output really passed through the approximate power steps.
  EXPECT_GT(error, 0.002);
  // A sample off is no longer the same signal.
  EXPECT_GT(delayed_error(in, out, kStftHistory - 1, from) / level, 1.0);
  EXPECT_GT(delayed_error(in, out, kStftHistory + 1, from) / level, 1.0);
  // The first two blocks carry only the zero history; the third starts with 64 such samples.
  EXPECT_LT(rms(out.data(), 2 * kStftHop) / level, 0.05);
  EXPECT_LT(rms(out.data() + 2 * kStftHop, 64) / level, 0.05);
  // Together these checks place the 704-sample delay at 2*kStftHop + 64.
  EXPECT_GT(rms(out.data() + 2 * kStftHop + 64, kStftHop - 64) / level, 0.9);
}

TEST(Stft, BinsBelowTheFloorOrNotANumberContributeNothing) {
  const StatePtr state = fresh_state();
  std::vector<float> out(kStftHop);
  struct Case {
    const char* name;
    float re;
    float im;
  };
  const float nan = std::nanf("");
  // |Y|^2 just under 1e-20, and bins that are not a number.
  for (const Case c : {Case{"tiny", 7e-11f, 7e-11f}, Case{"nan", nan, 0.0f}, Case{"nan imaginary", 1.0f, nan}}) {
    // stft_init clears what earlier cases left in overlap_tail, so each case starts from silence.
    stft_init(*state);
    for (int k = 0; k < kStftBins; ++k) {
      state->masked_re[k] = c.re;
      state->masked_im[k] = c.im;
    }
    // Running several hops lets the overlap tail built from these bins also reach the output.
    for (int f = 0; f < 4; ++f) {
      stft_synthesize(*state, out.data());
      for (float v : out) ASSERT_EQ(v, 0.0f) << c.name;
    }
  }
  // One bad bin among good ones changes nothing but its own contribution.
  stft_init(*state);
  const std::vector<float> spectrum = uniform_noise(2 * kStftBins, 9);
  std::memcpy(state->masked_re, spectrum.data(), sizeof state->masked_re);
  std::memcpy(state->masked_im, spectrum.data() + kStftBins, sizeof state->masked_im);
  // Bin 100 set to zero gives the reference; the same bin as NaN must produce bit-identical
  // output.
  state->masked_re[100] = 0.0f;
  state->masked_im[100] = 0.0f;
  std::vector<float> want(kStftHop);
  stft_synthesize(*state, want.data());
  // The reset makes the NaN run start from the same state as the reference run.
  stft_init(*state);
  state->masked_re[100] = nan;
  stft_synthesize(*state, out.data());
  for (int n = 0; n < kStftHop; ++n) ASSERT_EQ(out[n], want[n]) << n;
}

}  // namespace
}  // namespace qm_engine::native
