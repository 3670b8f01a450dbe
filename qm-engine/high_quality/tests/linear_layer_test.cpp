// linear_residual and linear_project on every tier this processor runs: the float product of the
// dequantised weights within the quantisation bound, the same bits on every tier, and the edges
// (zero weights, zero point 128, an all-zero output).
#include "qm-engine/high_quality/linear_layer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/tests/kernel_reference.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"

namespace qm_engine::native {
namespace {

using namespace testing_support;

// Each test feeds 72 tokens of 72 features, stored token-major, so x holds kTokens * kFeatures
// floats and input element k of token t is at t * kFeatures + k.
constexpr std::int32_t kTokens = 72;
constexpr std::int32_t kFeatures = 72;

// The returned record points into w's vectors and into bias, so they must outlive it; a null bias
// means the layer has none.
LinearLayer layer_of(const QuantisedMatrix& w, const float* bias) {
  return {bias, w.tiles.data(), w.scales.data(), w.row_sums.data(), w.cols, w.rows};
}

// lo and hi start at zero, so the span always includes zero: inputs over [-1.5, 2.5] give (2.5 +
// 1.5) / 255 ≈ 0.0157, the input step the error bound is built from.
float range_scale(const std::vector<float>& x) {
  float lo = 0.0f, hi = 0.0f;
  for (float v : x) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
  return (hi - lo) / 255.0f;
}

// The results of both entry points for one tier; scratch_after is the quantised input as
// linear_project leaves it in the shared scratch.
struct Outputs {
  std::vector<float> residual, projected;
  std::vector<std::int8_t> yq, scratch_after;
  QuantParams params;
};

// Runs linear_residual and then linear_project on one scratch buffer: the residual starts as a
// copy of base and gains the product, while the projection writes zero-filled float and code
// buffers and returns the parameters of its codes.
Outputs run_both(const QuantisedMatrix& w, const std::vector<float>& bias, const std::vector<float>& x,
                 const std::vector<float>& base) {
  const LinearLayer layer = layer_of(w, bias.empty() ? nullptr : bias.data());
  Outputs o;
  // One byte per input element, used by both calls in turn.
  std::vector<std::int8_t> scratch(x.size());
  o.residual = base;
  linear_residual(kTokens, w.rows, kFeatures, x.data(), layer, o.residual.data(), w.rows, scratch.data());
  o.projected.assign(static_cast<std::size_t>(kTokens) * w.rows, 0.0f);
  o.yq.assign(o.projected.size(), 0);
  o.params = linear_project(kTokens, w.rows, kFeatures, x.data(), layer, o.yq.data(), w.rows, o.projected.data(),
                            w.rows, scratch.data());
  o.scratch_after = scratch;
  return o;
}

TEST(LinearLayer, MatchesFloatProductAndIsTheSameOnEveryTier) {
  // With 72 rows the layer has a bias and with 216 it has none; seed 3 + rows gives each size its
  // own weights.
  for (std::int32_t rows : {72, 216}) {
    const auto w = quantised_matrix(rows, kFeatures, 3 + rows);
    const auto bias = rows == 72 ? random_floats(rows, 4, -0.5f, 0.5f) : std::vector<float>{};
    const auto x = random_floats(static_cast<std::size_t>(kTokens) * kFeatures, 5, -1.5f, 2.5f);
    const auto base = random_floats(static_cast<std::size_t>(kTokens) * rows, 6, -1.0f, 1.0f);
    const float s_x = range_scale(x);

    std::vector<Outputs> per_tier;
    // Each tier is selected in turn for the scope of ScopedTier, so both calls run on that tier
    // only.
    for (std::int32_t tier : runnable_tiers()) {
      ScopedTier scoped(tier);
      per_tier.push_back(run_both(w, bias, x, base));
      // The dot-product tiers leave the quantised input in its unsigned form.
      std::vector<std::int8_t> codes(x.size());
      // Reference codes for the scratch check: on kTierAvx2 they must match as stored, and on the
      // other tiers with the top bit flipped, so -5 (0xFB) must read back as 0x7B, that is 123 =
      // -5 + 128.
      quantize_activations(x.data(), static_cast<std::int32_t>(x.size()), codes.data());
      for (std::size_t i = 0; i < codes.size(); ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(per_tier.back().scratch_after[i]),
                  static_cast<std::uint8_t>(codes[i] ^ (tier == kTierAvx2 ? 0 : 0x80)));
    }
    ASSERT_FALSE(per_tier.empty());
    // The first tier is the reference; bit_cast compares bit patterns, so even a sign-of-zero
    // difference between tiers fails.
    const Outputs& first = per_tier.front();
    for (const Outputs& o : per_tier) {
      for (std::size_t i = 0; i < first.residual.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(o.residual[i]), std::bit_cast<std::uint32_t>(first.residual[i]));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(o.projected[i]), std::bit_cast<std::uint32_t>(first.projected[i]));
        ASSERT_EQ(o.yq[i], first.yq[i]);
      }
      EXPECT_EQ(o.params.scale, first.params.scale);
    }

    // The largest magnitude of the projection, from which the expected scale is derived.
    float absmax = 0.0f;
    for (std::int32_t t = 0; t < kTokens; ++t) {
      for (std::int32_t n = 0; n < rows; ++n) {
        // The exact value in double from the dequantised weights w.at, plus the bias when there is
        // one.
        double exact = bias.empty() ? 0.0 : bias[n];
        for (std::int32_t k = 0; k < kFeatures; ++k) exact += static_cast<double>(w.at(n, k)) * x[t * kFeatures + k];
        const std::size_t i = static_cast<std::size_t>(t) * rows + n;
        const float bound = activation_error_bound(w, n, s_x);
        ASSERT_NEAR(first.projected[i], exact, bound) << "token " << t << " row " << n;
        // The extra 1e-6 allows for rounding when base is added.
        ASSERT_NEAR(first.residual[i], base[i] + exact, bound + 1e-6f);
        absmax = std::fmax(absmax, std::fabs(first.projected[i]));
      }
    }
    // Symmetric codes: the scale maps the largest magnitude to 127, so an absmax of 12.7 gives a
    // scale of 0.1.
    EXPECT_EQ(first.params.zero_point, 128);
    EXPECT_EQ(first.params.scale, absmax / 127.0f);
    // Each code must be the projection divided by the scale and rounded to nearest: within half a
    // step, with a 1e-3 margin.
    for (std::size_t i = 0; i < first.projected.size(); ++i)
      ASSERT_LE(std::fabs(first.yq[i] - first.projected[i] / first.params.scale), 0.5f + 1e-3f);
  }
}

// All weights are zero, so the product vanishes and every tier must produce exactly the bias, and
// base plus the bias, with no rounding left.
TEST(LinearLayer, ZeroWeightsAddExactlyTheBias) {
  QuantisedMatrix w = quantised_matrix(kFeatures, kFeatures, 1, 0.0f);
  const auto bias = random_floats(kFeatures, 8, -2.0f, 2.0f);
  const auto x = random_floats(static_cast<std::size_t>(kTokens) * kFeatures, 9, -1.0f, 3.0f);
  const auto base = random_floats(x.size(), 10, -1.0f, 1.0f);
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    const Outputs o = run_both(w, bias, x, base);
    for (std::int32_t t = 0; t < kTokens; ++t)
      for (std::int32_t n = 0; n < kFeatures; ++n) {
        const std::size_t i = static_cast<std::size_t>(t) * kFeatures + n;
        ASSERT_EQ(o.residual[i], base[i] + bias[n]);
        ASSERT_EQ(o.projected[i], bias[n]);
      }
  }
}

// An all-zero projection has an absmax of 0, which would give a scale of 0; the layer must report
// 1/127 instead, with all codes at 0.
TEST(LinearLayer, AllZeroProjectionGivesScaleOfOneOver127) {
  const QuantisedMatrix w = quantised_matrix(216, kFeatures, 1, 0.0f);
  const auto x = random_floats(static_cast<std::size_t>(kTokens) * kFeatures, 11, -1.0f, 1.0f);
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    // An empty bias vector becomes a null bias in layer_of.
    const Outputs o = run_both(w, {}, x, std::vector<float>(static_cast<std::size_t>(kTokens) * 216, 0.0f));
    EXPECT_EQ(o.params.scale, 1.0f / 127.0f);
    EXPECT_EQ(o.params.zero_point, 128);
    for (std::int8_t q : o.yq) ASSERT_EQ(q, 0);
    for (float v : o.projected) ASSERT_EQ(v, 0.0f);
  }
}

// An input over [-1, 127/128] quantises with s_x = 1/128 and zero point 128: no row offset, so
// y = float(acc) * cs exactly, with the codes x * 128.
TEST(LinearLayer, ProjectionWithZeroPoint128UsesNoRowOffset) {
  const QuantisedMatrix w = quantised_matrix(216, kFeatures, 12);
  std::vector<float> x(static_cast<std::size_t>(kTokens) * kFeatures);
  std::vector<std::int8_t> codes(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // (i * 37) % 255 - 127 gives codes in [-127, 127], and dividing by 128 makes each x exactly
    // code / 128.
    codes[i] = static_cast<std::int8_t>(static_cast<int>((i * 37) % 255) - 127);
    x[i] = codes[i] / 128.0f;
  }
  codes[0] = -127, x[0] = -1.0f;  // the minimum quantises to -127: the floor of stored codes
  // Together with x[0], this pins the input range to [-1, 127/128], a span of 255/128.
  x[1] = 127.0f / 128.0f, codes[1] = 127;
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    const Outputs o = run_both(w, {}, x, std::vector<float>(static_cast<std::size_t>(kTokens) * 216, 0.0f));
    for (std::int32_t t = 0; t < kTokens; ++t)
      for (std::int32_t n = 0; n < 216; ++n) {
        // The combined scale is the input step 1/128 times row n's weight scale. The integer dot
        // product of the codes with the row's tiles, times this scale, must match each tier bit
        // for bit.
        const float cs = (1.0f / 128.0f) * w.scales[n];
        const float want = static_cast<float>(reference_sum(w.tiles.data(), n, kFeatures, &codes[t * kFeatures])) * cs;
        ASSERT_EQ(o.projected[static_cast<std::size_t>(t) * 216 + n], want) << t << " " << n;
      }
  }
}

}  // namespace
}  // namespace qm_engine::native
