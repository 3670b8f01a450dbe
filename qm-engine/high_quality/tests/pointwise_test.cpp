// The pointwise and concatenation layers at the network's shapes: the float product of the
// dequantised weights within the quantisation bound, the same bits on every tier, and the joint
// quantisation of activations and skip maps.
#include "qm-engine/high_quality/pointwise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/tests/kernel_reference.hpp"

namespace qm_engine::native {
namespace {

using namespace testing_support;

float span_scale(float lo, float hi) { return (std::fmax(hi, 0.0f) - std::fmin(lo, 0.0f)) / 255.0f; }

struct LinearCase {
  const char* layer;
  std::int32_t M, N, K;
  bool half_input, with_bias;
};

// The frequency layers and the pointwise convolutions of the network.
TEST(Pointwise, LinearLayersMatchFloatProduct) {
  for (const LinearCase& c :
       {LinearCase{"freq_down", 96, 72, 128, true, false}, LinearCase{"pointwise_96_72", 72, 72, 96, false, true},
        LinearCase{"freq_up", 72, 128, 72, false, false}, LinearCase{"pointwise_72_96", 128, 96, 72, false, true}}) {
    SCOPED_TRACE(c.layer);
    const auto w = quantised_matrix(c.N, c.K, c.N + c.K);
    const auto bias = random_floats(c.N, 2, -0.3f, 0.3f);
    const float* b = c.with_bias ? bias.data() : nullptr;
    // K rows of M values: channel-major for the convolutions, frequency-major for the linear layers.
    auto input = random_floats(static_cast<std::size_t>(c.K) * c.M, 3, -2.0f, 1.0f);
    const auto halves = to_halves(input);
    if (c.half_input)
      for (std::size_t i = 0; i < input.size(); ++i) input[i] = half_to_float(halves[i]);

    const auto out = same_on_every_tier([&] {
      std::vector<float> y(static_cast<std::size_t>(c.M) * c.N);
      std::vector<std::int8_t> scratch(input.size());
      if (c.half_input)
        qlinear_half(c.M, c.N, c.K, halves.data(), w.tiles.data(), w.scales.data(), w.row_sums.data(), b, y.data(), c.N,
                     scratch.data());
      else
        qlinear(c.M, c.N, c.K, input.data(), w.tiles.data(), w.scales.data(), w.row_sums.data(), b, y.data(), c.N,
                scratch.data());
      return y;
    });
    float lo = 0.0f, hi = 0.0f;
    for (float v : input) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
    for (std::int32_t m = 0; m < c.M; ++m)
      for (std::int32_t n = 0; n < c.N; ++n) {
        double exact = b ? b[n] : 0.0;
        for (std::int32_t k = 0; k < c.K; ++k) exact += static_cast<double>(w.at(n, k)) * input[k * c.M + m];
        ASSERT_NEAR(out[static_cast<std::size_t>(m) * c.N + n], exact, activation_error_bound(w, n, span_scale(lo, hi)))
            << "vector " << m << " row " << n;
      }
  }
}

struct ConcatRun {
  std::vector<float> out;
  std::vector<std::int8_t> scratch;
};

ConcatRun run_concat(const QuantisedMatrix& w, const std::vector<float>& bias, const std::vector<float>& x,
                     const std::vector<Half>& skip, std::int32_t M, std::int32_t h) {
  ConcatRun r{std::vector<float>(static_cast<std::size_t>(M) * w.rows), std::vector<std::int8_t>(2 * x.size())};
  qlinear_concat(M, w.rows, h, x.data(), skip.data(), w.tiles.data(), w.scales.data(), w.row_sums.data(), bias.data(),
                 r.out.data(), w.rows, r.scratch.data());
  return r;
}

// The decoder's concatenation convolution 192 -> 96 over 128 positions; the skip map spans a wider
// range than the activations, so it sets the joint scale of both halves.
TEST(Pointwise, ConcatenationMatchesFloatProductUnderOneJointScale) {
  constexpr std::int32_t M = 128, h = 96, N = 96;
  const auto w = quantised_matrix(N, 2 * h, 21);
  const auto bias = random_floats(N, 22, -0.3f, 0.3f);
  const auto x = random_floats(static_cast<std::size_t>(M) * h, 23, -0.1f, 0.1f);
  const auto skip = to_halves(random_floats(x.size(), 24, -4.0f, 3.0f));
  float lo = 0.0f, hi = 0.0f;
  for (Half s : skip) lo = std::fmin(lo, half_to_float(s)), hi = std::fmax(hi, half_to_float(s));
  const float s_x = span_scale(lo, hi);

  const auto out = same_on_every_tier([&] { return run_concat(w, bias, x, skip, M, h).out; });
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t n = 0; n < N; ++n) {
      double pre = bias[n];
      for (std::int32_t k = 0; k < h; ++k)
        pre += static_cast<double>(w.at(n, k)) * x[m * h + k] +
               static_cast<double>(w.at(n, h + k)) * half_to_float(skip[m * h + k]);
      ASSERT_NEAR(out[static_cast<std::size_t>(m) * N + n], silu_approx(static_cast<float>(pre)),
                  1.15f * activation_error_bound(w, n, s_x))
          << "position " << m << " row " << n;
    }

  // The activations' codes all lie within a few steps of the zero point: the skip map's scale.
  ScopedTier scoped(kTierAvx2);  // tier 120 leaves the quantised input as it is
  const auto run = run_concat(w, bias, x, skip, M, h);
  const int zero_code = static_cast<int>(std::lround(-lo / s_x)) - 128;
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t k = 0; k < h; ++k) ASSERT_LE(std::abs(run.scratch[m * 2 * h + k] - zero_code), 4);
}

// The joint minimum is stored as -128 in the skip half, -127 in the activation half.
TEST(Pointwise, JointMinimumIsMinus128OnlyInTheSkipHalf) {
  constexpr std::int32_t M = 8, h = 8;
  const auto w = quantised_matrix(8, 2 * h, 31);
  const std::vector<float> bias(8, 0.0f);
  auto x = random_floats(static_cast<std::size_t>(M) * h, 32, -1.0f, 1.0f);
  auto skip_f = random_floats(x.size(), 33, -1.0f, 1.0f);
  x[5] = -2.0f;
  skip_f[9] = -2.0f;
  const auto skip = to_halves(skip_f);
  ScopedTier scoped(kTierAvx2);
  const auto run = run_concat(w, bias, x, skip, M, h);
  EXPECT_EQ(run.scratch[5], -127);              // position 0, activation channel 5
  EXPECT_EQ(run.scratch[2 * h + h + 1], -128);  // position 1, skip channel 1
  for (std::int8_t q : run.scratch) EXPECT_GE(q, -128);
}

TEST(Pointwise, ConcatenationStopsOnHalfDepthNotMultipleOf8) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTier scoped(kTierAvx2);
  const auto w = quantised_matrix(8, 24, 41);
  const std::vector<float> bias(8, 0.0f), x(8 * 12, 0.5f);
  const std::vector<Half> skip(8 * 12, 0);
  EXPECT_DEATH(run_concat(w, bias, x, skip, 8, 12), "");
}

// The layer records: pointwise_conv reads C_in x L channel-major and writes L x C_out.
TEST(Pointwise, ConvolutionRecordsUseTheirShapes) {
  const auto w = quantised_matrix(96, 72, 51);
  const auto bias = random_floats(96, 52, -0.3f, 0.3f);
  ConvLayer layer;
  layer.bias = bias.data();
  layer.in = 72;
  layer.out = 96;
  layer.kernel = 1;
  layer.weights = w.tiles.data();
  layer.weight_scales = w.scales.data();
  layer.row_sums = w.row_sums.data();
  const auto input = random_floats(72 * 128, 53, -1.0f, 1.0f);
  ScopedTier scoped(kTierAvx2);
  std::vector<float> via_layer(128 * 96), direct(128 * 96);
  std::vector<std::int8_t> scratch(72 * 128);
  pointwise_conv(layer, input.data(), via_layer.data(), 128, scratch.data());
  qlinear(128, 96, 72, input.data(), w.tiles.data(), w.scales.data(), w.row_sums.data(), bias.data(), direct.data(), 96,
          scratch.data());
  EXPECT_EQ(via_layer, direct);
}

}  // namespace
}  // namespace qm_engine::native
