/*
 * Tests the int8 softmax at known values, with overflow, on odd widths and across the AVX2 and
 * AVX-512 kernels, then runs a whole attention block of a generated model on every runnable tier.
 * The block result is checked against a double-precision attention built from the same dequantised
 * int8 weights, and the tiers must agree bit for bit. LoadedModel, dequantised, float_linear,
 * float_attention and snr_db serve only that last comparison.
 */
#include "qm-engine/high_quality/attention.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "kernel_reference.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {
namespace {

using testing_support::BlobVariant;
using testing_support::make_fe_blob;
using testing_support::can_run;
using testing_support::random_floats;
using testing_support::runnable_tiers;
using testing_support::ScopedTier;

// Number of positions in a block, also used as the row width of the score matrix.
constexpr std::int32_t kT = 72;

// Each row holds one repeated score, so all 72 probabilities equal 1/72, and with the final
// argument 127 the expected byte is 2, from 127/72 ≈ 1.76. The expected exponential differs from
// the true exp (0.971 for exp(0)), so these cases pin the exact approximation the kernel computes.
TEST(SoftmaxInt8, ExponentialAndQuantisation) {
  struct Case {
    float x;
    std::int32_t score;
    float exponential;  // e_j of every column
    int byte;           // every probability
  };
  for (const Case c : {Case{1.0f, 0, 0.97100830078125f, 2}, Case{1.0f, 1, 2.7694091796875f, 2},
                       Case{0.5f, -30, 0.0f, 2}}) {
    std::vector<std::int32_t> s(kT, c.score);
    std::vector<float> row(kT);
    // Filled with -1 so that any byte the kernel leaves unwritten fails the check.
    std::vector<std::int8_t> p(kT, -1);
    softmax_int8(s.data(), 1, kT, c.x, row.data(), p.data(), 127.0f);
    // A zero expected exponential marks the case whose row values go unchecked; its bytes still
    // come out equal because the scores are equal.
    if (c.exponential != 0.0f) {
      EXPECT_EQ(row[5], c.exponential);
    }
    for (int j = 0; j < kT; ++j) ASSERT_EQ(p[j], c.byte) << c.score;
  }
}

// Both rows go through one call, so the second row's overflow must not disturb the first row's
// bytes.
TEST(SoftmaxInt8, PeakedRowsAndOverflow) {
  std::vector<std::int32_t> s(2 * kT, 0);
  s[7] = 100;  // row 0: one dominant column
  for (int j = 0; j < 3; ++j) s[kT + 10 + j] = 1000;  // row 1: three scores at the upper clamp
  std::vector<float> row(kT);
  std::vector<std::int8_t> p(2 * kT, -1);
  softmax_int8(s.data(), 2, kT, 1.0f, row.data(), p.data(), 127.0f);
  for (int j = 0; j < kT; ++j) EXPECT_EQ(p[j], j == 7 ? 127 : 0) << j;
  for (int j = 0; j < kT; ++j) EXPECT_EQ(p[kT + j], 0) << j;  // the sum is infinite: the row drops out
}

// With x = 0.25 and score 3 every exponent is 0.75, so row[j] should be near exp(0.75) ≈ 2.117.
// Each of the 13 equal probabilities is 1/13, giving about 127/13 ≈ 9.77, which is expected to be
// 10 within 0.6.
TEST(SoftmaxInt8, RemainderColumnsFollowTheSameLaw) {
  // 13 columns: one group of 8, one of 4 and a single column, all with the same score.
  std::vector<std::int32_t> s(13, 3);
  std::vector<float> row(13);
  std::vector<std::int8_t> p(13);
  softmax_int8(s.data(), 1, 13, 0.25f, row.data(), p.data(), 127.0f);
  for (int j = 0; j < 13; ++j) {
    EXPECT_NEAR(row[j], std::exp(0.75f), 0.07f) << j;
    EXPECT_NEAR(p[j], 127.0 / 13, 0.6) << j;
  }
}

// The two kernels get different sentinels in row and p, so an entry that only one of them writes
// makes the comparison fail.
TEST(SoftmaxInt8, BothWidthsGiveTheSameBytesAndLastRow) {
  if (!can_run(kTierAvx512Vnni)) GTEST_SKIP() << "no AVX-512 tier";
  struct Shape {
    std::int32_t rows, len;
  };
  // Rows in pairs and a last single row, 16-column groups with and without an 8-column tail, and rows
  // longer than the pairs' buffer.
  for (const Shape sh : {Shape{72, 72}, Shape{5, 72}, Shape{3, 264}, Shape{7, 16}, Shape{4, 8}, Shape{1, 136}}) {
    const std::size_t n = static_cast<std::size_t>(sh.rows) * sh.len;
    std::vector<std::int32_t> s(n);
    std::uint32_t state = 7u * n + 1u;
    // A linear congruential generator seeded from n. Its top 12 bits minus 2048 give scores in
    // [-2048, 2047], which with the factor 0.004 span exponents of about ±8.2.
    for (auto& v : s) v = static_cast<std::int32_t>((state = state * 1664525u + 1013904223u) >> 20) - 2048;
    std::vector<float> row8(sh.len, -1.0f), row16(sh.len, -2.0f);
    std::vector<std::int8_t> p8(n, 1), p16(n, 2);
    softmax_int8_avx2(s.data(), sh.rows, sh.len, 0.004f, row8.data(), p8.data(), 127.0f);
    softmax_int8_avx512(s.data(), sh.rows, sh.len, 0.004f, row16.data(), p16.data(), 127.0f);
    EXPECT_EQ(p8, p16) << sh.rows << " x " << sh.len;
    EXPECT_EQ(0, std::memcmp(row8.data(), row16.data(), row8.size() * sizeof(float))) << sh.rows << " x " << sh.len;
  }
}

// 18 is the per-head width that float_attention uses; the test pins the constant to the float just
// above the nearest one.
TEST(Attention, ScoreFactorIsOneUlpAboveOneOverRootEighteen) {
  const float nearest = static_cast<float>(1.0 / std::sqrt(18.0));
  EXPECT_EQ(kScoreFactor, std::nextafter(nearest, 1.0f));
}

// blob is declared before model, so it is filled before the constructor body loads from it, and
// the destructor frees the weights before the vector is destroyed.
struct LoadedModel {
  std::vector<std::uint8_t> blob;
  FeMediumModel model;
  explicit LoadedModel(std::uint32_t seed = 11) : blob(make_fe_blob(BlobVariant::Random, seed)) {
    EXPECT_EQ(load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size())), 0);
  }
  ~LoadedModel() { free_weights(model); }
};

// Reads the int8 weight at its tiled position and multiplies it by that row's scale.
double dequantised(const LinearLayer& l, std::int32_t row, std::int32_t k) {
  return static_cast<double>(l.weights[tile_index(row, k, l.in)]) * l.weight_scales[row];
}

// y[t][n] = W x_t + b in double precision.
std::vector<double> float_linear(const LinearLayer& l, const std::vector<double>& x, std::int32_t M) {
  std::vector<double> y(static_cast<std::size_t>(M) * l.out);
  for (std::int32_t t = 0; t < M; ++t)
    for (std::int32_t n = 0; n < l.out; ++n) {
      // Layers stored without a bias have a null bias pointer and start from zero.
      double v = l.bias ? l.bias[n] : 0.0;
      for (std::int32_t k = 0; k < l.in; ++k) v += dequantised(l, n, k) * x[t * l.in + k];
      y[t * l.out + n] = v;
    }
  return y;
}

// Ratio of reference power to error power in decibels; if the two inputs match exactly, e is zero
// and the result is infinite.
double snr_db(const std::vector<double>& ref, const std::vector<double>& got) {
  double s = 0, e = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    s += ref[i] * ref[i];
    e += (ref[i] - got[i]) * (ref[i] - got[i]);
  }
  return 10 * std::log10(s / e);
}

// output = x + W_o * attention(x) + b_o in double precision, heads grouped as the weights store them.
std::vector<double> float_attention(const GruAttentionBlock& b, const std::vector<double>& x) {
  // Each qkv row holds 216 values, 54 per head: within a head the indices below read the query at
  // 0..17, the key at 18..35 and the value at 36..53. The result is the projected attention only,
  // without x.
  const std::vector<double> qkv = float_linear(b.qkv, x, kT);
  std::vector<double> concat(kT * 72, 0.0);
  for (int h = 0; h < 4; ++h)
    for (int i = 0; i < kT; ++i) {
      std::vector<double> p(kT);
      double sum = 0;
      for (int j = 0; j < kT; ++j) {
        double s = 0;
        for (int d = 0; d < 18; ++d) s += qkv[i * 216 + 54 * h + d] * qkv[j * 216 + 54 * h + 18 + d];
        // Scores are scaled by 1/sqrt(18), the per-head width.
        p[j] = std::exp(s / std::sqrt(18.0));
        sum += p[j];
      }
      for (int d = 0; d < 18; ++d) {
        double o = 0;
        for (int j = 0; j < kT; ++j) o += p[j] / sum * qkv[j * 216 + 54 * h + 36 + d];
        concat[i * 72 + 18 * h + d] = o;
      }
    }
  return float_linear(b.out_proj, concat, kT);
}

// Block 2 of the model with seed 11 gets one fixed random input. Each runnable tier works on a
// copy of that input, and the same AttentionBuffers are reused across tiers.
TEST(Attention, TiersAgreeBitForBitAndTrackAFloatAttention) {
  LoadedModel l;
  const GruAttentionBlock& block = l.model.blocks[2];
  const std::vector<float> x = random_floats(kT * 72, 21, -2.5f, 2.5f);
  const std::vector<double> ref = float_attention(block, std::vector<double>(x.begin(), x.end()));
  auto buffers = std::make_unique<AttentionBuffers>();
  std::vector<float> first;
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    std::vector<float> a = x;
    std::vector<std::int8_t> scratch1(kT * 72);
    std::vector<std::int32_t> scratch2(kT * kT);
    // Input and output are the same array, so the block works in place and adds its result onto x.
    attention_forward(block.qkv, block.out_proj, a.data(), a.data(), *buffers, kT, scratch1.data(), scratch2.data());
    std::vector<double> delta(a.size());
    // The kernel's output includes x, so subtracting x leaves the part that the reference
    // computes.
    for (std::size_t i = 0; i < a.size(); ++i) delta[i] = static_cast<double>(a[i]) - x[i];
    const double snr = snr_db(ref, delta);
    EXPECT_GT(snr, 12.0) << tier;
    // The first tier's output becomes the reference for the other tiers, and its SNR is printed
    // once.
    if (first.empty()) {
      first = a;
      std::printf("attention vs float: %.1f dB\n", snr);
    }
    EXPECT_EQ(0, std::memcmp(first.data(), a.data(), a.size() * sizeof(float))) << tier;
    for (int h = 0; h < 4; ++h)  // V's fill rows 18..23 stay zero, so the 24-wide product equals the 18-wide one
      for (int d = 18; d < 24; ++d)
        for (int t = 0; t < kT; ++t)
          ASSERT_EQ(buffers->v_packed[h * 3 * 18 * 32 + (d / 8 * 18 + t / 4) * 32 + 4 * (d % 8) + t % 4], 0);
  }
}

}  // namespace
}  // namespace qm_engine::native
