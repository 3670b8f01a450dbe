// The Winograd F(2,3) convolutions: against a direct convolution with the dequantised stored kernel
// (within the bound of the input and weight quantisation), the same bits on every tier, the skip
// copy, the edges of the frequency axis and the transformed-input quantiser.
#include "qm-engine/high_quality/winograd.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/state.hpp"
#include "qm-engine/high_quality/tests/kernel_reference.hpp"

namespace qm_engine::native {
namespace {

using namespace testing_support;

constexpr std::int32_t kL = 128;
constexpr std::int32_t kC = 96;

// A kernel-3 convolution as the loader prepares it: the stored kernel (column 3i + t for input
// channel i and tap t), its dequantised values and the four transformed matrices.
struct Conv3 {
  QuantisedMatrix stored;
  std::vector<float> bias;
  std::vector<std::int8_t> u[4];
  std::vector<float> su[4];
  ConvLayer layer;

  Conv3(std::uint32_t seed, float bias_value = NAN) : stored(quantised_matrix(kC, 3 * kC, seed, 0.1f)) {
    bias = std::isnan(bias_value) ? random_floats(kC, seed + 1, -0.5f, 0.5f) : std::vector<float>(kC, bias_value);
    std::vector<float> scratch(7 * kC * kC);
    std::int8_t* u_out[4];
    float* su_out[4];
    for (int m = 0; m < 4; ++m) {
      u[m].assign(tile_bytes(kC, kC), 0);
      su[m].assign(kC, 0.0f);
      u_out[m] = u[m].data();
      su_out[m] = su[m].data();
    }
    winograd_filter_transform(stored.tiles.data(), stored.scales.data(), kC, kC, u_out, su_out, scratch.data());
    layer.bias = bias.data();
    layer.in = kC;
    layer.out = kC;
    layer.kernel = 3;
    layer.weights = stored.tiles.data();
    layer.weight_scales = stored.scales.data();
    layer.row_sums = stored.row_sums.data();
    for (int m = 0; m < 4; ++m) {
      layer.winograd_weights[m] = u[m].data();
      layer.winograd_scales[m] = su[m].data();
    }
  }

  float u_value(int m, std::int32_t o, std::int32_t i) const {
    return static_cast<float>(u[m][tile_index(o, i, kC)]) * su[m][o];
  }
};

struct StateDeleter {
  void operator()(FeMediumState* s) const { free_state_block(s); }
};

class Winograd : public testing::Test {
 protected:
  void SetUp() override {
    state_.reset(alloc_state_block());
    ASSERT_NE(state_, nullptr);
    bind_winograd_scratch(*state_);
  }
  void TearDown() override { WINOGRAD_SCRATCH = {}; }

  struct Result {
    std::vector<float> out;
    std::vector<Half> skip;
  };

  // Runs the encoder form on every runnable tier, checks that they agree bit for bit (output and
  // skip) and that the decoder form writes the same output.
  static Result convolve(const Conv3& conv, const std::vector<float>& x) {
    // The reported range is the one the quantisers' range pass reads from the output.
    const auto expect_range = [](const ValueRange& r, const std::vector<float>& y) {
      ValueRange want;
      activation_range(y.data(), static_cast<std::int32_t>(y.size()), &want.lo, &want.hi);
      EXPECT_EQ(std::memcmp(&r.lo, &want.lo, 4) | std::memcmp(&r.hi, &want.hi, 4), 0) << r.lo << " " << r.hi;
    };
    const auto out = same_on_every_tier([&] {
      std::vector<float> y(static_cast<std::size_t>(kL) * kC, -1.0f);
      expect_range(winograd_conv3(conv.layer, x.data(), y.data(), kL), y);
      return y;
    });
    const auto skip = same_on_every_tier([&] {
      std::vector<float> y(static_cast<std::size_t>(kL) * kC);
      std::vector<Half> s(y.size());
      expect_range(winograd_conv3_skip(conv.layer, x.data(), y.data(), s.data(), kL), y);
      EXPECT_EQ(y, out);
      return s;
    });
    return {out, skip};
  }

  std::unique_ptr<FeMediumState, StateDeleter> state_;
};

TEST_F(Winograd, MatchesDirectConvolutionWithinQuantisationBound) {
  const Conv3 conv(101);
  const auto x = random_floats(static_cast<std::size_t>(kL) * kC, 102, -1.0f, 1.5f);
  const Result r = convolve(conv, x);

  const auto px = [&](std::int32_t f, std::int32_t i) {
    return f < 0 || f >= kL ? 0.0 : static_cast<double>(x[f * kC + i]);
  };
  // The transformed inputs and their maxima, for the bound.
  std::vector<std::array<double, 4>> v(static_cast<std::size_t>(kL / 2) * kC);
  std::array<double, 4> a{};
  for (std::int32_t t = 0; t < kL / 2; ++t)
    for (std::int32_t i = 0; i < kC; ++i) {
      const double d0 = px(2 * t - 1, i), d1 = px(2 * t, i), d2 = px(2 * t + 1, i), d3 = px(2 * t + 2, i);
      auto& vm = v[t * kC + i];
      vm = {d0 - d2, d1 + d2, d2 - d1, d1 - d3};
      for (int m = 0; m < 4; ++m) a[m] = std::fmax(a[m], std::fabs(vm[m]));
    }
  double error2 = 0.0, signal2 = 0.0;
  for (std::int32_t f = 0; f < kL; ++f) {
    const std::int32_t t = f / 2;
    for (std::int32_t o = 0; o < kC; ++o) {
      double pre = conv.bias[o];
      double bound = 0.0;
      for (std::int32_t i = 0; i < kC; ++i) {
        for (std::int32_t tap = 0; tap < 3; ++tap) pre += conv.stored.at(o, 3 * i + tap) * px(f + tap - 1, i);
        for (int m = 0; m < 4; ++m)
          bound += a[m] / 254.0 * std::fabs(conv.u_value(m, o, i)) + conv.su[m][o] / 2.0 * std::fabs(v[t * kC + i][m]);
      }
      const std::size_t at = static_cast<std::size_t>(f) * kC + o;
      const float want = silu_approx(static_cast<float>(pre));
      ASSERT_NEAR(r.out[at], want, 1.15 * bound + 1e-5) << "position " << f << " channel " << o;
      ASSERT_EQ(r.skip[at], to_half(r.out[at]));
      error2 += (r.out[at] - want) * (r.out[at] - want);
      signal2 += want * want;
    }
  }
  // The errors of independent roundings mostly cancel: far below the worst case above (about 0.9%
  // of the signal here).
  EXPECT_LT(std::sqrt(error2 / signal2), 0.015) << std::sqrt(error2 / signal2);
}

// All-zero input: multipliers 127, all codes 0, every output SiLU(bias). A bias beyond the half
// range keeps its value in the output and becomes an infinity in the skip copy.
TEST_F(Winograd, ZeroInputGivesSiluOfBias) {
  Conv3 conv(111);
  conv.bias[3] = 70000.0f;
  conv.bias[4] = -70000.0f;
  const Result r = convolve(conv, std::vector<float>(static_cast<std::size_t>(kL) * kC, 0.0f));
  for (std::int32_t f = 0; f < kL; ++f)
    for (std::int32_t o = 0; o < kC; ++o) {
      const std::size_t at = static_cast<std::size_t>(f) * kC + o;
      ASSERT_EQ(r.out[at], silu_approx(conv.bias[o]));
      ASSERT_EQ(r.skip[at], to_half(r.out[at]));
    }
  EXPECT_EQ(r.out[3], 70000.0f);
  EXPECT_EQ(r.skip[3], 0x7C00);  // +infinity
  EXPECT_TRUE(std::signbit(r.out[4]));
  EXPECT_EQ(r.out[4], 0.0f);
}

// A single nonzero input position reaches only the outputs whose taps see it: position 0 reaches
// outputs 0 and 1, position 127 outputs 126 and 127.
TEST_F(Winograd, EdgePositionsReachOnlyTheirNeighbours) {
  const Conv3 conv(121);
  const Result quiet = convolve(conv, std::vector<float>(static_cast<std::size_t>(kL) * kC, 0.0f));
  for (const auto& [position, reached] :
       {std::pair{0, std::array{0, 1}}, std::pair{127, std::array{126, 127}}, std::pair{64, std::array{63, 65}}}) {
    std::vector<float> x(static_cast<std::size_t>(kL) * kC, 0.0f);
    const auto values = random_floats(kC, 122 + position, 0.5f, 1.0f);
    std::copy(values.begin(), values.end(), x.begin() + position * kC);
    const Result r = convolve(conv, x);
    for (std::int32_t f = 0; f < kL; ++f) {
      const bool near = f >= reached[0] && f <= reached[1];
      int changed = 0;
      for (std::int32_t o = 0; o < kC; ++o) changed += r.out[f * kC + o] != quiet.out[f * kC + o];
      if (near)
        EXPECT_GT(changed, kC / 2) << "input " << position << " output " << f;
      else
        ASSERT_EQ(changed, 0) << "input " << position << " output " << f;
    }
  }
}

// The transformed-input quantiser on groups of four vectors, single vectors and single channels, on
// every tier: nearest-even codes of V_m * k_m, limited to [-127, 127], and the maxima of |V_m|.
TEST(WinogradInput, QuantisesTransformedValuesWithTiesToEven) {
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;  // tier, channels
  for (std::int32_t tier : runnable_tiers())
    for (std::int32_t channels : {4, 12, 16, 40, 80, 96}) runs.emplace_back(tier, channels);
  for (const auto& [tier, channels] : runs) {
    ScopedTier scoped(tier);
    constexpr std::int32_t L = 6;
    std::vector<float> x(static_cast<std::size_t>(L) * channels);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>((i * 7) % 23) - 11) * 0.75f;
    const auto px = [&](std::int32_t f, std::int32_t c) { return f < 0 || f >= L ? 0.0f : x[f * channels + c]; };
    std::vector<std::array<float, 4>> v;
    std::array<float, 4> a{};
    for (std::int32_t t = 0; t < L / 2; ++t)
      for (std::int32_t c = 0; c < channels; ++c) {
        const float d0 = px(2 * t - 1, c), d1 = px(2 * t, c), d2 = px(2 * t + 1, c), d3 = px(2 * t + 2, c);
        v.push_back({d0 - d2, d1 + d2, d2 - d1, d1 - d3});
        for (int m = 0; m < 4; ++m) a[m] = std::fmax(a[m], std::fabs(v.back()[m]));
      }
    EXPECT_EQ(winograd_input_absmax(x.data(), L, channels), a);

    // Multiplier 1 turns every value ending in .5 into a tie; 127 / a_m maps the largest to 127.
    for (const std::array<float, 4>& k :
         {std::array<float, 4>{1, 1, 1, 1}, std::array<float, 4>{127 / a[0], 127 / a[1], 127 / a[2], 127 / a[3]},
          std::array<float, 4>{40, 40, 40, 40}}) {
      std::vector<std::int8_t> q[4];
      std::int8_t* dst[4];
      for (int m = 0; m < 4; ++m) q[m].assign(v.size(), 99), dst[m] = q[m].data();
      winograd_input_quantize(x.data(), L, channels, k, dst);
      for (std::size_t j = 0; j < v.size(); ++j)
        for (int m = 0; m < 4; ++m) {
          const float want = std::fmin(std::fmax(std::nearbyint(v[j][m] * k[m]), -127.0f), 127.0f);
          ASSERT_EQ(q[m][j], static_cast<std::int8_t>(want))
              << "value " << j << " matrix " << m << " channels " << channels << " tier " << tier;
          if (k[m] == 127 / a[m] && std::fabs(v[j][m]) == a[m]) {
            ASSERT_EQ(std::abs(q[m][j]), 127);
          }
        }
    }
  }
  EXPECT_EQ(winograd_input_absmax(nullptr, 0, 96), (std::array<float, 4>{0, 0, 0, 0}));
}

// Channels whose outputs are NaN (a NaN bias, or a bias far beyond the SiLU's range) or zeros of
// either sign leave the reported range as the range pass would read it.
TEST_F(Winograd, ReportedRangePassesNaNsAndZerosOver) {
  Conv3 conv(141);
  conv.bias[3] = NAN;
  conv.bias[5] = -1e30f;
  conv.bias[7] = -100.0f;
  const auto x = random_floats(static_cast<std::size_t>(kL) * kC, 142, -1.0f, 1.0f);
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    std::vector<float> y(static_cast<std::size_t>(kL) * kC);
    std::vector<Half> s(y.size());
    const ValueRange r = winograd_conv3_skip(conv.layer, x.data(), y.data(), s.data(), kL);
    EXPECT_TRUE(std::isnan(y[3]) && std::isnan(y[5]) && y[7] == 0.0f && std::signbit(y[7])) << tier;
    ValueRange want;
    activation_range(y.data(), static_cast<std::int32_t>(y.size()), &want.lo, &want.hi);
    EXPECT_EQ(std::memcmp(&r.lo, &want.lo, 4) | std::memcmp(&r.hi, &want.hi, 4), 0) << tier;
    const ValueRange h = half_range(r);
    activation_range_fp16(s.data(), static_cast<std::int32_t>(s.size()), &want.lo, &want.hi);
    EXPECT_EQ(std::memcmp(&h.lo, &want.lo, 4) | std::memcmp(&h.hi, &want.hi, 4), 0) << tier;
  }
}

TEST_F(Winograd, ShapesOutsideTheLimitsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Conv3 conv(131);
  std::vector<float> x(static_cast<std::size_t>(kL) * kC), y(x.size());
  conv.layer.out = 104;
  EXPECT_DEATH(winograd_conv3(conv.layer, x.data(), y.data(), kL), "Winograd convolution .* outside its limits");
  conv.layer.out = kC;
  EXPECT_DEATH(winograd_conv3(conv.layer, x.data(), y.data(), kL - 1), "outside its limits");
}

}  // namespace
}  // namespace qm_engine::native
