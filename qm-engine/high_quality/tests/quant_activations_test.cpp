/*
 * Checks the activation quantisers against a plain reference written here: ref_params derives
 * scale and zero point from the value range widened to include 0, and the code helpers give each
 * byte under one of three rounding forms, fused multiply-add with ties to even, separate multiply
 * and add, or halves away from zero. Most tests run every runnable tier through ScopedTier and
 * compare bytes exactly, since the lane width decides which form a tail gets. Further tests cover
 * the fp16 and transposed variants, half_range, row_offsets, scale_accumulators and the shape and
 * tile aborts.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"

namespace qm_engine::native {
namespace {

using testing_support::can_run;
using testing_support::runnable_tiers;
using testing_support::ScopedTier;

// Plain forms of the parameters and codes, written from the definitions.
struct Ref {
  // inv is 1/scale and offset is zp - 128, so a code is x * inv + offset before rounding and
  // clamping.
  float scale, inv, offset;
  int zp;
};

Ref ref_params(const std::vector<float>& x) {
  // Starting both bounds at 0 keeps 0 inside the range; fmin and fmax return the other argument
  // when one is NaN, so NaNs never move the bounds.
  float lo = 0, hi = 0;
  for (float v : x) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  Ref r;
  // The 1e-12f floor keeps scale non-zero for an all-zero tensor, where it becomes 1e-12f / 255 =
  // 3.92e-15, the first known answer below.
  r.scale = std::fmax(hi - lo, 1e-12f) / 255.0f;
  // zp rounds halves away from zero and is clamped to 0..255; for x = [0, 2.55], lo = 0 gives zp =
  // 0.
  r.zp = static_cast<int>(std::fmin(std::fmax(std::round(-lo / r.scale), 0.0f), 255.0f));
  r.inv = 1.0f / r.scale;
  r.offset = static_cast<float>(r.zp - 128);
  return r;
}

// Clamps to lowest..127; the float paths pass -127, so -128 appears only where a caller passes it,
// as the fp16 hidden check does.
int clamp_code(float q, int lowest) { return static_cast<int>(std::fmin(std::fmax(q, float(lowest)), 127.0f)); }
// One rounding inside fma, then nearbyint, which under the default rounding mode sends halves to
// the even neighbour.
int fused_code(float x, const Ref& r, int lowest = -127) { return clamp_code(std::nearbyint(std::fma(x, r.inv, r.offset)), lowest); }
// Separate multiply and add round twice, so the value before integer rounding can differ from
// fused_code's in the last bit.
int split_code(float x, const Ref& r) { return clamp_code(std::nearbyint(x * r.inv + r.offset), -127); }
// Rounds x * inv with halves away from zero before adding the offset, so 2.5 with offset -128
// gives 3 - 128 = -125.
int away_code(float x, const Ref& r) { return clamp_code(std::round(x * r.inv) + r.offset, -127); }

// Codes of quantize_activations as the definition gives them for a lane width of 8 or 16.
std::vector<int> ref_codes(const std::vector<float>& x, const Ref& r, int lanes) {
  std::vector<int> codes;
  const std::size_t full = lanes == 16 ? x.size() : x.size() / 8 * 8;
  for (std::size_t i = 0; i < x.size(); ++i) codes.push_back(i < full ? fused_code(x[i], r) : away_code(x[i], r));
  return codes;
}

// Widens to int so gtest prints the codes as numbers rather than characters.
std::vector<int> as_ints(const std::vector<std::int8_t>& v) { return {v.begin(), v.end()}; }

struct KnownCase {
  std::vector<float> x;
  float scale;
  int zp;
  std::vector<int> codes;
};

TEST(QuantizeActivations, KnownAnswersOnEveryTier) {
  // All-zero input codes to 0 - 128 = -128, clamped to -127; for [0, 2.55] the top value codes to
  // 255 - 128 = 127.
  const KnownCase cases[] = {
      {{0, 0, 0, 0}, 3.92156858e-15f, 0, {-127, -127, -127, -127}},
      {{0, 2.55f}, 0.00999999978f, 0, {-127, 127}},
      {{-1, 1}, 0.00784313772f, 127, {-127, 126}},
  };
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    for (const KnownCase& c : cases) {
      std::vector<std::int8_t> out(c.x.size());
      const QuantParams p = quantize_activations(c.x.data(), static_cast<std::int32_t>(c.x.size()), out.data());
      EXPECT_EQ(p.scale, c.scale) << "tier " << tier;
      EXPECT_EQ(p.zero_point, c.zp) << "tier " << tier;
      EXPECT_EQ(as_ints(out), c.codes) << "tier " << tier;
    }
  }
}

TEST(QuantizeActivations, InverseOfScaleAndOffset) {
  // x = [0, 2.55]: inv = 100 and offset = -128, so 2.55 lands on 127 and zero on code 1.
  const Ref r = ref_params({0, 2.55f});
  EXPECT_EQ(r.inv, 100.0f);
  EXPECT_EQ(r.offset, -128.0f);
}

// A halfway value: with s_x = 1 (range 0..255), zp = 0, 2.5 codes to 2.5 - 128 = -125.5.
std::vector<float> halfway_tensor(std::size_t n) {
  // Minimum 0, from the starting bound, and maximum 255 give scale 1, zp 0 and offset -128.
  std::vector<float> x(n, 10.0f);
  x[0] = 255.0f;
  x[8] = 2.5f;
  return x;
}

TEST(QuantizeActivations, HalfwayValueInFullGroupAndTail) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "no AVX2 tier";
  ScopedTier scoped(kTierAvx2);
  for (std::size_t n : {9u, 16u}) {
    std::vector<float> x = halfway_tensor(n);
    std::vector<std::int8_t> out(n);
    const QuantParams p = quantize_activations(x.data(), static_cast<std::int32_t>(n), out.data());
    ASSERT_EQ(p.scale, 1.0f);
    ASSERT_EQ(p.zero_point, 0);
    // Tail (n = 9): halves away from zero; full group (n = 16): ties to even.
    EXPECT_EQ(out[8], n == 9 ? -125 : -126) << n;
  }
}

TEST(QuantizeActivations, SixteenLaneTailUsesTheFusedForm) {
  if (!can_run(kTierAvx512Vnni)) GTEST_SKIP() << "no AVX-512 tier";
  ScopedTier scoped(kTierAvx512Vnni);
  std::vector<float> x = halfway_tensor(9);
  std::vector<std::int8_t> out(9);
  // On the 16-lane tier index 8 of a 9-value tensor still takes the fused form, so it ties to even
  // at -126 where the 8-lane tail gives -125.
  quantize_activations(x.data(), 9, out.data());
  EXPECT_EQ(out[8], -126);
}

TEST(QuantizeActivations, MatchesTheDefinitionOnRandomTensors) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    const int lanes = tier == kTierAvx512Vnni ? 16 : 8;
    // Every length from 1 to 70 covers all tail lengths for both 8 and 16 lanes.
    for (std::size_t n = 1; n <= 70; ++n) {
      std::vector<float> x(n);
      for (float& v : x) v = dist(rng);
      if (n > 5) x[3] = std::nanf("");  // NaN is passed over by the range and codes as -127
      // The 99 fill catches any byte the quantiser leaves unwritten.
      std::vector<std::int8_t> out(n, 99);
      const QuantParams p = quantize_activations(x.data(), static_cast<std::int32_t>(n), out.data());
      std::vector<float> finite = x;
      // Replacing the NaN by 0 leaves the reference range unchanged, because 0 is always inside
      // it.
      if (n > 5) finite[3] = 0.0f;
      const Ref r = ref_params(finite);
      ASSERT_EQ(p.scale, r.scale);
      ASSERT_EQ(p.zero_point, r.zp);
      std::vector<int> want = ref_codes(x, r, lanes);
      if (n > 5) want[3] = -127;
      EXPECT_EQ(as_ints(out), want) << "tier " << tier << " n " << n;

      std::vector<std::int8_t> again(n, 99);
      // Re-quantising with the returned parameters must reproduce the same bytes.
      quantize_with_params(x.data(), static_cast<std::int32_t>(n), again.data(), p.scale, p.zero_point);
      EXPECT_EQ(again, out);
    }
  }
}

TEST(QuantizeActivations, ForcedTiersGiveIdenticalBytesAtNetworkSizes) {
  const std::vector<std::int32_t> tiers = runnable_tiers();
  if (tiers.size() < 2) GTEST_SKIP() << "only one tier runs here";
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  // Each size is a multiple of 16, so neither lane width has a tail and every tier codes every
  // value in the fused form, which is why the bytes must agree.
  for (std::size_t n : {5184u, 9216u, 12288u, 24576u}) {
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    std::vector<std::vector<std::int8_t>> results;
    std::vector<QuantParams> params;
    for (std::int32_t tier : tiers) {
      ScopedTier scoped(tier);
      std::vector<std::int8_t> out(n);
      params.push_back(quantize_activations(x.data(), static_cast<std::int32_t>(n), out.data()));
      results.push_back(out);
    }
    for (std::size_t t = 1; t < tiers.size(); ++t) {
      EXPECT_EQ(results[t], results[0]) << "tier " << tiers[t] << " n " << n;
      EXPECT_EQ(params[t].scale, params[0].scale);
      EXPECT_EQ(params[t].zero_point, params[0].zero_point);
    }
  }
}

TEST(QuantizeWithParams, SaturatesOutOfRangeValues) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "no AVX2 tier";
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    std::vector<float> x = {1e30f, -1e30f, 3e9f, -3e9f, 200.0f, -200.0f, 0.0f, 1.0f, 1e30f, -1e30f};
    std::vector<std::int8_t> out(x.size());
    // Scale 1 and zero point 128 make inv 1 and offset 0, so each code is the value rounded and
    // clamped: 200, 3e9 and 1e30 saturate at 127 and their negatives at -127; ten values leave two
    // in the tail on 8-lane tiers.
    quantize_with_params(x.data(), static_cast<std::int32_t>(x.size()), out.data(), 1.0f, 128);
    EXPECT_EQ(as_ints(out), (std::vector<int>{127, -127, 127, -127, 127, -127, 0, 1, 127, -127})) << tier;
  }
}

// Repacks float bits into half bits, rebiasing the exponent from 127 to 15 and keeping the top 10
// mantissa bits; this holds only for normal values exact in half, and zeros are handled apart
// because their exponent would rebias below zero.
std::vector<Half> to_half(const std::vector<float>& values) {
  // Only values exact in half precision are used here.
  std::vector<Half> h;
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
    const std::uint32_t mantissa = (bits >> 13) & 0x3FFu;
    h.push_back(v == 0.0f ? static_cast<Half>(sign) : static_cast<Half>(sign | (exponent << 10) | mantissa));
  }
  return h;
}

std::vector<float> from_half(const std::vector<Half>& h) {
  std::vector<float> f;
  for (Half v : h) f.push_back(half_to_float(v));
  return f;
}

std::vector<float> random_halves(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> dist(-2048, 2048);
  std::vector<float> v(n);
  // Integers -2048..2048 over 256 need at most 11 significant bits and, when non-zero, are at
  // least 1/256, above the smallest normal half, so to_half keeps them exactly.
  for (float& x : v) x = static_cast<float>(dist(rng)) / 256.0f;  // exact in half precision
  return v;
}

TEST(QuantizeHiddenFp16, ZeroStateAndFullRange) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "no AVX2 tier";
  std::vector<Half> zeros(16, 0);
  std::vector<std::int8_t> out(16);
  // 16 zeros give zp 0, and on this path a zero codes to -128 rather than -127.
  QuantParams p = quantize_hidden_fp16(zeros.data(), 16, out.data());
  EXPECT_EQ(p.zero_point, 0);
  EXPECT_EQ(as_ints(out), std::vector<int>(16, -128));

  std::mt19937 rng(5);
  // A length that leaves half a 16-value step, with the maximum in that last part.
  std::vector<float> values = random_halves(rng, 72 * 72 + 8);
  values.back() = 1000.0f;
  const std::vector<Half> h = to_half(values);
  // Confirms the round trip, so the reference sees the same values the quantiser reads.
  ASSERT_EQ(from_half(h), values);
  out.assign(h.size(), 0);
  p = quantize_hidden_fp16(h.data(), static_cast<std::int32_t>(h.size()), out.data());
  const Ref r = ref_params(values);
  EXPECT_EQ(p.scale, r.scale);
  EXPECT_EQ(p.zero_point, r.zp);
  int lowest = 127;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The expected codes use the fused form with -128 allowed as the lowest code.
    ASSERT_EQ(out[i], fused_code(values[i], r, -128)) << i;
    lowest = std::min<int>(lowest, out[i]);
  }
  EXPECT_EQ(lowest, -128);  // the minimum is stored as -128
}

TEST(QuantizeTransposed, MatchesTheDefinition) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "no AVX2 tier";
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-2.0f, 3.0f);
  const std::pair<int, int> shapes[] = {{8, 12}, {6, 7}, {3, 5}, {96, 128}, {1, 1}, {40, 72}, {33, 50}};
  for (auto [rows, cols] : shapes) {
    std::vector<float> x(static_cast<std::size_t>(rows) * cols);
    for (float& v : x) v = dist(rng);
    std::vector<std::int8_t> out(x.size(), 99);
    // Arguments are cols then rows; the output is transposed, value (rr, c) landing at c * rows +
    // rr.
    const QuantParams p = quantize_transposed(x.data(), cols, rows, out.data());
    const Ref r = ref_params(x);
    EXPECT_EQ(p.scale, r.scale);
    EXPECT_EQ(p.zero_point, r.zp);
    // Inside the largest rows4 x cols4 block the separate multiply-add form applies, outside it
    // the away form; for 6 x 7, rows 4-5 and columns 4-6 form the border.
    const int rows4 = rows / 4 * 4, cols4 = cols / 4 * 4;
    for (int rr = 0; rr < rows; ++rr)
      for (int c = 0; c < cols; ++c) {
        const float v = x[static_cast<std::size_t>(rr) * cols + c];
        const int want = rr < rows4 && c < cols4 ? split_code(v, r) : away_code(v, r);
        ASSERT_EQ(out[static_cast<std::size_t>(c) * rows + rr], want) << rows << "x" << cols << " at " << rr << "," << c;
      }
  }
}

TEST(QuantizeTransposedFp16, MatchesTheDefinition) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "no AVX2 tier";
  std::mt19937 rng(13);
  // 16 x 16 blocks on tier 140, alone and with 4 x 4 blocks beside and below them.
  const std::pair<int, int> shapes[] = {{128, 96}, {4, 8}, {8, 4}, {20, 36}, {36, 20}, {16, 16}};
  for (auto [rows, cols] : shapes) {
    const std::vector<float> values = random_halves(rng, static_cast<std::size_t>(rows) * cols);
    const std::vector<Half> h = to_half(values);
    std::vector<std::int8_t> out(values.size(), 99);
    // Both sides of every shape are multiples of 4, as the death test below requires, and every
    // value takes the fused form.
    const QuantParams p = quantize_transposed_fp16(h.data(), cols, rows, out.data());
    const Ref r = ref_params(values);
    EXPECT_EQ(p.scale, r.scale);
    EXPECT_EQ(p.zero_point, r.zp);
    for (int rr = 0; rr < rows; ++rr)
      for (int c = 0; c < cols; ++c)
        ASSERT_EQ(out[static_cast<std::size_t>(c) * rows + rr], fused_code(values[static_cast<std::size_t>(rr) * cols + c], r));
  }
}

// Bit patterns, so that a zero of the wrong sign counts as a difference.
std::uint64_t range_bits(float lo, float hi) {
  // lo goes in the upper 32 bits and hi in the lower, so one comparison checks both bounds.
  std::uint32_t l, h;
  std::memcpy(&l, &lo, 4);
  std::memcpy(&h, &hi, 4);
  return static_cast<std::uint64_t>(l) << 32 | h;
}

// Rounding immediate 0 selects round to nearest even, so this gives the half each float rounds to;
// the target attribute enables F16C for this function only.
__attribute__((target("f16c"))) Half nearest_half(float x) { return static_cast<Half>(_cvtss_sh(x, 0)); }

TEST(HalfRange, EqualsTheRangeOfTheRoundedValues) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "no AVX2 tier";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> cases = {
      {-1e-9f, 1e-8f, 0.5f, -0.25f, 3.0f, 2.0f, 1.0f, -1.0f},         // bounds that stay
      {-1e-9f, 1e-8f, -0.0f, 0.0f, 1e-9f, -1e-8f, 0.0f, 0.0f},         // everything rounds to a zero
      {65519.0f, -65519.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f},       // round down to the largest half
      {65520.0f, -70000.0f, nan, 1.0f, -2.0f, nan, 0.0f, 7.0f},         // to infinities, and NaNs
      {2049.0f, -2051.0f, nan, nan, nan, nan, nan, nan},                // ties to even
      {nan, nan, nan, nan, nan, nan, nan, nan},                         // nothing but NaNs
  };
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    for (const auto& x : cases) {
      ValueRange r;
      activation_range(x.data(), static_cast<std::int32_t>(x.size()), &r.lo, &r.hi);
      std::vector<Half> h;
      for (float v : x) h.push_back(nearest_half(v));
      float lo = 0, hi = 0;
      activation_range_fp16(h.data(), static_cast<std::int32_t>(h.size()), &lo, &hi);
      // half_range of the float range must equal the range taken over the rounded halves, down to
      // the sign of zero, infinities and the all-NaN case.
      const ValueRange got = half_range(r);
      EXPECT_EQ(range_bits(got.lo, got.hi), range_bits(lo, hi)) << x[0] << " tier " << tier;
    }
  }
}

using QuantDeathTest = testing::Test;

TEST_F(QuantDeathTest, ShapeViolationsAbortWithoutMessage) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "no AVX2 tier";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<Half> h(64, 0);
  std::vector<std::int8_t> out(64);
  // The regex ^$ demands an empty message: 12 half values abort, while 16 and 5192 were accepted
  // above.
  EXPECT_DEATH(quantize_hidden_fp16(h.data(), 12, out.data()), "^$");
  EXPECT_DEATH(quantize_transposed_fp16(h.data(), 6, 4, out.data()), "^$");   // C not a multiple of 4
  EXPECT_DEATH(quantize_transposed_fp16(h.data(), 4, 2, out.data()), "^$");   // R not a multiple of 4
  EXPECT_DEATH(quantize_transposed_fp16(h.data(), 4, -4, out.data()), "^$");
  // A 4 x 4 input must return normally.
  quantize_transposed_fp16(h.data(), 4, 4, out.data());  // 16 values are allowed
}

TEST_F(QuantDeathTest, TileAbortNamesTheTile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Anchored at both ends with escaped dots, so the whole text, including the trailing newline,
  // must match.
  EXPECT_DEATH(tile_abort(),
               "^fe_qgemm: GEMM dimension is not a multiple of the 8x8 tile; the scalar remainder kernel was "
               "removed\\. Aborting\\.\n$");
}

TEST(RowOffsets, BiasWhenNothingToCorrect) {
  const float bias[3] = {1, 2, 3};
  const std::int32_t sums[3] = {10, 20, 30};
  // The correction factor is (128 - zero point) times COMBINED_SCALE, as the next test shows; with
  // no sums or a zero point of 128 there is nothing to add, and the bias pointer itself comes
  // back, nullptr included.
  EXPECT_EQ(row_offsets(bias, nullptr, 3, 3), bias);
  EXPECT_EQ(row_offsets(bias, sums, 128, 3), bias);
  EXPECT_EQ(row_offsets(nullptr, sums, 128, 3), nullptr);
}

TEST(RowOffsets, FoldsTheZeroPointIntoTheBias) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> bias(216);
  std::vector<std::int32_t> sums(216);
  for (int i = 0; i < 216; ++i) {
    bias[i] = dist(rng);
    sums[i] = static_cast<std::int32_t>(dist(rng) * 5000);
    // COMBINED_SCALE is a shared buffer that row_offsets reads as the per-row scale.
    COMBINED_SCALE[i] = std::fabs(dist(rng)) * 1e-3f;
  }
  for (const bool with_bias : {true, false}) {
    // With zero point 37 the factor is 128 - 37 = 91 times the row's combined scale.
    const float* off = row_offsets(with_bias ? bias.data() : nullptr, sums.data(), 37, 216);
    // The result lives in the shared ROW_OFFSET buffer, whose 216 rows are the limit checked
    // below.
    ASSERT_EQ(off, ROW_OFFSET);
    for (int i = 0; i < 216; ++i) {
      const float factor = 91.0f * COMBINED_SCALE[i];
      // One fma with a bias, otherwise a plain product; the comparison is exact, so row_offsets
      // must round the same way.
      const float want = with_bias ? std::fma(static_cast<float>(sums[i]), factor, bias[i]) : sums[i] * factor;
      ASSERT_EQ(off[i], want) << i;
    }
  }
}

TEST(RowOffsetsDeathTest, TooManyRowsStopWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> bias(300, 0.0f);
  std::vector<std::int32_t> sums(300, 1);
  // 217 rows exceed the 216-row buffer and stop with a message, unlike the quantiser aborts above.
  EXPECT_DEATH(row_offsets(bias.data(), sums.data(), 0, 217), "fe_qgemm: layer of 217 rows exceeds the 216 rows");
}

TEST(ScaleAccumulators, ProductOfScaleTimesShiftThenSum) {
  const float s[2] = {0.1f, 3.0f};
  const std::int32_t v[2] = {7, -1000000};
  float out[2];
  // Each output is v[i] * (37 * s[i]): scale and shift multiply first, so 37 * 3 = 111 and
  // -1000000 * 111 is compared exactly.
  scale_accumulators(s, v, 37.0f, 2, out);
  EXPECT_EQ(out[0], 7.0f * (37.0f * 0.1f));
  EXPECT_EQ(out[1], -1000000.0f * 111.0f);
}

}  // namespace
}  // namespace qm_engine::native
