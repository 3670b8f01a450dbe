// The float layers at both ends of the network and their matrix kernel, against naive references
// written from the index formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/mask_decoder.hpp"
#include "qm-engine/high_quality/patch_encoder.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/sgemm_packed.hpp"
#include "uniform_noise.hpp"

namespace qm_engine::native {
namespace {

using testing_support::runnable_tiers;
using testing_support::ScopedTier;
using testing_support::uniform_noise;

using testing_support::BlobVariant;
using testing_support::make_fe_blob;

// The blob's floats at a byte offset (the patch encoder's weights at 12, its bias at 6,156).
const float* blob_floats(const std::vector<std::uint8_t>& blob, std::size_t offset) {
  // A view into blob that stays valid only while blob is alive and unchanged.
  return reinterpret_cast<const float*>(blob.data() + offset);
}

// Builds a synthetic blob for the variant and seed and loads it into model; loaded is true only
// when load_weights returns 0. The destructor calls free_weights whether or not loading succeeded.
struct LoadedModel {
  explicit LoadedModel(BlobVariant variant, std::uint32_t seed = 3) : blob(make_fe_blob(variant, seed)) {
    loaded = load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size())) == 0;
  }
  ~LoadedModel() { free_weights(model); }
  std::vector<std::uint8_t> blob;
  FeMediumModel model{};
  bool loaded = false;
};

// --- sgemm_packed_bias / sgemm_packed ---------------------------------------------------------

enum class Start { Bias, Zero, Accumulate };

// C[i][j] from the definition: inside whole 8 x 8 blocks the sum starts at the bias (or zero) and
// C's old value is added at the end; outside them the sum starts at zero and is added to the bias,
// zero or old value.
std::vector<float> reference_sgemm(int m, int n, int k, const std::vector<float>& a, const std::vector<float>& b,
                                   const std::vector<float>& bias, Start start, std::vector<float> c) {
  // Rows and columns that fall in whole 8 x 8 blocks: m = 13 gives 8 and n = 21 gives 16; the rest
  // form the ragged edge.
  const int whole_rows = m / 8 * 8, whole_cols = n / 8 * 8;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      const bool block = i < whole_rows && j < whole_cols;
      const float base = start == Start::Bias ? bias[j] : start == Start::Zero ? 0.0f : c[i * n + j];
      // Inside a block with a bias start the bias is the first addend of the sum; elsewhere the
      // sum starts at zero. The two orders round differently, and the comparison is bit-exact.
      float acc = block && start == Start::Bias ? bias[j] : 0.0f;
      for (int x = 0; x < k; ++x) acc = std::fma(a[i * k + x], b[j * k + x], acc);
      // With no products and an accumulating start, C keeps its old values; with a bias or zero
      // start, C still receives the bias or zero.
      if (k <= 0 && start == Start::Accumulate) continue;
      c[i * n + j] = block ? (start == Start::Accumulate ? acc + base : acc) : base + acc;
    }
  }
  return c;
}

TEST(SgemmPacked, MatchesTheReferenceForEveryStartAndShape) {
  struct Shape {
    int m, n, k;
  };
  // The shapes cover whole blocks only, a single block, ragged edges on both sides, a shape
  // smaller than one block, and k = 0.
  const Shape shapes[] = {{128, 96, 16}, {8, 8, 1}, {13, 21, 5}, {3, 5, 7}, {16, 24, 0}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Shape s : shapes) {
    const std::vector<float> a = uniform_noise(static_cast<std::size_t>(s.m) * s.k, 1);
    const std::vector<float> b = uniform_noise(static_cast<std::size_t>(s.n) * s.k, 2);
    const std::vector<float> bias = uniform_noise(s.n, 3);
    const std::vector<float> old = uniform_noise(static_cast<std::size_t>(s.m) * s.n, 4);
    // n rounded up to a multiple of 8, times at least one depth so k = 0 still has a buffer: 13 x
    // 21 x 5 needs 24 * 5 = 120 floats.
    std::vector<float> packed(static_cast<std::size_t>((s.n + 7) / 8) * 8 * std::max(s.k, 1));
    pack_f32_panels(b.data(), s.n, s.k, packed.data());

    std::vector<float> c = old;
    sgemm_packed_bias(s.m, s.n, s.k, a.data(), s.k, packed.data(), bias.data(), c.data(), s.n);
    EXPECT_EQ(c, reference_sgemm(s.m, s.n, s.k, a, b, bias, Start::Bias, old)) << s.m << "x" << s.n << "x" << s.k;

    // Any read of C would carry a NaN into the result, and the comparison would fail because NaN
    // never compares equal.
    std::vector<float> poisoned(old.size(), nan);  // accumulate 0 never reads C
    sgemm_packed(s.m, s.n, s.k, a.data(), s.k, packed.data(), 0.0f, poisoned.data(), s.n);
    EXPECT_EQ(poisoned, reference_sgemm(s.m, s.n, s.k, a, b, bias, Start::Zero, old)) << s.m << "x" << s.n;

    // Every nonzero accumulate value, NaN included, must give the same result as adding the old C
    // once, so the test treats the value only as a switch.
    for (const float accumulate : {1.0f, -3.0f, nan}) {
      c = old;
      sgemm_packed(s.m, s.n, s.k, a.data(), s.k, packed.data(), accumulate, c.data(), s.n);
      EXPECT_EQ(c, reference_sgemm(s.m, s.n, s.k, a, b, bias, Start::Accumulate, old)) << accumulate;
    }
  }
}

// lda = 5 exceeds k = 3 and ldc = 19 exceeds n = 16; the +1 offsets move each operand one float
// from its vector's start. Columns 16 to 18 of every row keep the -1 sentinel.
TEST(SgemmPacked, HonoursRowStridesAndUnalignedOperands) {
  const int m = 16, n = 16, k = 3, lda = 5, ldc = 19;
  std::vector<float> a_store = uniform_noise(1 + static_cast<std::size_t>(m) * lda, 5);
  std::vector<float> b = uniform_noise(static_cast<std::size_t>(n) * k, 6);
  std::vector<float> packed(1 + static_cast<std::size_t>(n) * k);
  pack_f32_panels(b.data(), n, k, packed.data() + 1);
  const std::vector<float> bias = uniform_noise(n, 7);
  std::vector<float> c_store(1 + static_cast<std::size_t>(m) * ldc, -1.0f);
  sgemm_packed_bias(m, n, k, a_store.data() + 1, lda, packed.data() + 1, bias.data(), c_store.data() + 1, ldc);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < ldc; ++j) {
      const float got = c_store[1 + i * ldc + j];
      if (j >= n) {
        EXPECT_EQ(got, -1.0f) << "wrote past the row at " << i << "," << j;
        continue;
      }
      float want = bias[j];
      // 16 x 16 is made of whole blocks, so the sum starts from the bias and adds products in
      // depth order.
      for (int x = 0; x < k; ++x) want = std::fma(a_store[1 + i * lda + x], b[j * k + x], want);
      EXPECT_EQ(got, want) << i << "," << j;
    }
  }
}

// --- patch_encode ---------------------------------------------------------------------------

// act[t][o] = bias[o] + sum over column 4 phase + 2 plane + h of X_plane[4t + 4h + phase - 2] *
// W[o][column], the sum formed from the bias in column order.
std::vector<float> reference_patch(const float* weights, const float* bias, const std::vector<float>& spectrum) {
  // 128 positions by 96 outputs, each output summed over 16 weight columns.
  std::vector<float> act(128 * 96);
  for (int t = 0; t < 128; ++t) {
    for (int o = 0; o < 96; ++o) {
      float acc = bias ? bias[o] : 0.0f;
      for (int col = 0; col < 16; ++col) {
        // Column 13, for example, is phase 3, plane 0, h 1, so it reads bin 4t + 4 + 3 - 2 = 4t +
        // 5.
        const int phase = col / 4, plane = (col / 2) % 2, h = col % 2;
        const int bin = 4 * t + 4 * h + phase - 2;
        // Bins outside [0, 512) count as zero padding; at t = 0, column 0 asks for bin -2.
        const float x = bin >= 0 && bin < 512 ? spectrum[plane * 512 + bin] : 0.0f;
        acc = std::fma(x, weights[o * 16 + col], acc);
      }
      act[t * 96 + o] = acc;
    }
  }
  return act;
}

TEST(PatchEncode, MatchesTheIndexFormula) {
  LoadedModel m(BlobVariant::Random);
  ASSERT_TRUE(m.loaded);
  // The 96 x 16 weight floats take 6,144 bytes after offset 12, so the bias starts at 6,156.
  const float* weights = blob_floats(m.blob, 12);
  const float* bias = blob_floats(m.blob, 6156);
  // Two planes of 512 bins each.
  const std::vector<float> spectrum = uniform_noise(1024, 8, 3.0f);
  // Filled with NaN so that any entry the encoder leaves unwritten fails the comparison.
  std::vector<float> act(128 * 96, std::nanf(""));
  patch_encode(m.model.patch_encoder, spectrum.data(), act.data(), 512, 4);
  EXPECT_EQ(act, reference_patch(weights, bias, spectrum));

  // Without a bias the sums start from zero.
  ConvLayer no_bias = m.model.patch_encoder;
  no_bias.bias = nullptr;
  patch_encode(no_bias, spectrum.data(), act.data(), 512, 4);
  EXPECT_EQ(act, reference_patch(weights, nullptr, spectrum));
}

TEST(PatchEncode, ReadsOnlyTheSpectrumAndPaddingZeros) {
  LoadedModel m(BlobVariant::Random);
  ASSERT_TRUE(m.loaded);
  const float* bias = blob_floats(m.blob, 6156);
  // A zero spectrum gives the bias at every position.
  std::vector<float> spectrum(1024 + 16, 0.0f);
  std::vector<float> act(128 * 96);
  patch_encode(m.model.patch_encoder, spectrum.data() + 8, act.data(), 512, 4);
  for (int t = 0; t < 128; ++t)
    for (int o = 0; o < 96; ++o) ASSERT_EQ(act[t * 96 + o], bias[o]) << t << "," << o;
  // Values just outside the two planes are never read.
  for (int i = 0; i < 8; ++i) spectrum[i] = spectrum[1024 + 8 + i] = std::nanf("");
  patch_encode(m.model.patch_encoder, spectrum.data() + 8, act.data(), 512, 4);
  for (int t = 0; t < 128; ++t)
    for (int o = 0; o < 96; ++o) ASSERT_EQ(act[t * 96 + o], bias[o]) << t << "," << o;
}

// --- silu_to_fp16 ---------------------------------------------------------------------------

TEST(SiluToFp16, AppliesSiluAndStoresHalfCopies) {
  // 1e5 lies beyond the largest finite half (65504); the other fixed values test zero, both signs
  // and small magnitudes.
  std::vector<float> values = {0.0f, 12.0f, -12.0f, 1e5f, -0.5f, 1.0f, 3.25f, -2.0f};
  const std::vector<float> more = uniform_noise(24, 9, 8.0f);
  values.insert(values.end(), more.begin(), more.end());
  const std::vector<float> original = values;
  std::vector<Half> halves(values.size());
  silu_to_fp16(values.data(), static_cast<std::int32_t>(values.size()), halves.data());

  for (std::size_t i = 0; i < values.size(); ++i) {
    // The floats are replaced in place by silu_approx of their old values.
    EXPECT_EQ(values[i], silu_approx(original[i])) << i;
    const float y = values[i];
    const float h = half_to_float(halves[i]);
    // Past 65504 the half copy must be an infinity of the same sign.
    if (std::abs(y) > 65504.0f) {
      EXPECT_TRUE(std::isinf(h) && std::signbit(h) == std::signbit(y)) << i;
    } else {
      // Nearest half: within half a unit of the last place (2^-11 relative for normal values).
      EXPECT_LE(std::abs(h - y), std::abs(y) * 0x1p-11f + 0x1p-25f) << i;
    }
  }
  // For these values the fixed encodings follow: silu of 12 stays 12 (half 0x4A00), silu of -12 is
  // a negative zero (0x8000), and 1e5 gives a half infinity (0x7C00).
  EXPECT_EQ(values[0], 0.0f);
  EXPECT_EQ(halves[0], 0x0000);
  EXPECT_EQ(values[1], 12.0f);
  EXPECT_EQ(halves[1], 0x4A00);  // 12.0
  EXPECT_TRUE(values[2] == 0.0f && std::signbit(values[2]));
  EXPECT_EQ(halves[2], 0x8000);  // negative zero
  EXPECT_EQ(values[3], 1e5f);    // the float keeps its value
  EXPECT_EQ(halves[3], 0x7C00);  // the half copy is an infinity
}

// The range it reports is the one the quantisers' range passes read from the values, and rounded to
// half precision the one they read from the copies: NaNs, zeros of either sign and infinities included.
TEST(SiluToFp16, ReportsTheRangeOfBothCopies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> cases = {
      {nan, -12.0f, 1e5f, -3.0f, 2.0f, -1e-9f, 0.5f, 7.0f},
      {-12.0f, -1e-9f, -0.0f, 0.0f, nan, nan, -20.0f, -30.0f},
      {-70000.0f, 70000.0f, 1.0f, -1.0f, 3.0f, -3.0f, 0.25f, 8.0f},
  };
  for (std::vector<float> values : cases) {
    std::vector<Half> halves(values.size());
    // The returned range is compared byte for byte, so a sign-of-zero or NaN mismatch with
    // activation_range counts as a failure.
    const ValueRange r = silu_to_fp16(values.data(), static_cast<std::int32_t>(values.size()), halves.data());
    float lo = 1, hi = -1;
    activation_range(values.data(), static_cast<std::int32_t>(values.size()), &lo, &hi);
    EXPECT_EQ(std::memcmp(&r.lo, &lo, 4) | std::memcmp(&r.hi, &hi, 4), 0) << r.lo << " " << r.hi;
    // half_range rounds the float range to half precision; this must equal the range that
    // activation_range_fp16 reads back from the half copies.
    const ValueRange h = half_range(r);
    activation_range_fp16(halves.data(), static_cast<std::int32_t>(halves.size()), &lo, &hi);
    EXPECT_EQ(std::memcmp(&h.lo, &lo, 4) | std::memcmp(&h.hi, &hi, 4), 0) << h.lo << " " << h.hi;
  }
}

TEST(SiluToFp16, HalfCopyRoundsTiesToEven) {
  // 2049 and 2051 lie halfway between halves (spacing 2 above 2048); silu is the identity there.
  std::vector<float> values = {2049.0f, 2051.0f, 2048.0f, 2050.0f, 4096.0f, 2053.0f, 2055.0f, 2052.0f};
  std::vector<Half> halves(8);
  silu_to_fp16(values.data(), 8, halves.data());
  // Ties go to the even mantissa: 2049 rounds to 2048, 2051 to 2052, 2053 to 2052 and 2055 to
  // 2056.
  const float want[] = {2048.0f, 2052.0f, 2048.0f, 2050.0f, 4096.0f, 2052.0f, 2056.0f, 2052.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(half_to_float(halves[i]), want[i]) << values[i];
}

TEST(SiluToFp16DeathTest, CountNotAMultipleOfEightEndsTheProcess) {
  std::vector<float> values(16, 1.0f);
  std::vector<Half> halves(16);
  // A count of 12 must end the process; the empty pattern accepts any message.
  EXPECT_DEATH(silu_to_fp16(values.data(), 12, halves.data()), "");
}

// --- mask_decode ----------------------------------------------------------------------------

// out[co][n] = bias[co] + the products W[ci][co][k] * input[t][ci] with n = stride t - pad + k,
// added in channel, position, tap order.
std::vector<float> reference_mask(const MaskDecoderLayer& layer, const std::vector<float>& input, int positions) {
  // With kernel 8 and stride 4, pad = 2 and 128 positions give length 127 * 4 - 4 + 8 = 512 bins
  // per channel.
  const int pad = (layer.kernel - layer.stride) / 2;
  const int length = (positions - 1) * layer.stride - 2 * pad + layer.kernel;
  std::vector<float> out(static_cast<std::size_t>(layer.out) * length);
  for (int co = 0; co < layer.out; ++co)
    for (int n = 0; n < length; ++n) out[co * length + n] = layer.bias[co];
  for (int ci = 0; ci < layer.in; ++ci)
    for (int t = 0; t < positions; ++t)
      for (int k = 0; k < layer.kernel; ++k) {
        const int n = layer.stride * t - pad + k;
        // Taps that fall before bin 0 or past the last bin are dropped.
        if (n < 0 || n >= length) continue;
        for (int co = 0; co < layer.out; ++co) {
          // Weights are laid out [input channel][output channel][tap].
          const float product = layer.weights[(ci * layer.out + co) * layer.kernel + k] * input[t * layer.in + ci];
          // A separate multiply and add, not fma, in channel, position, tap order: this is the
          // rounding the kernel must match bit for bit.
          out[co * length + n] = out[co * length + n] + product;
        }
      }
  return out;
}

TEST(MaskDecode, MatchesTheIndexFormula) {
  LoadedModel m(BlobVariant::Random);
  ASSERT_TRUE(m.loaded);
  const MaskDecoderLayer& layer = m.model.mask_decoder;
  const std::vector<float> input = uniform_noise(128 * 96, 10, 4.0f);
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    std::vector<float> mask(1024, std::nanf(""));
    mask_decode(layer, input.data(), mask.data(), 128);
    EXPECT_EQ(mask, reference_mask(layer, input, 128)) << "tier " << tier;
  }
}

TEST(MaskDecode, OtherGeometriesTakeTheGeneralPath) {
  struct Geometry {
    int in, out, kernel, stride, positions;
  };
  // Each geometry lists in, out, kernel, stride and positions; {4, 1, 6, 2, 7} gives pad 2 and 6 *
  // 2 - 4 + 6 = 14 bins.
  const Geometry geometries[] = {{96, 2, 8, 4, 20}, {5, 3, 8, 4, 9}, {4, 1, 6, 2, 7}};
  for (const Geometry g : geometries) {
    const std::vector<float> weights = uniform_noise(static_cast<std::size_t>(g.in) * g.out * g.kernel, 11);
    const std::vector<float> bias = uniform_noise(g.out, 12);
    // A layer built directly over the local weights and bias, outside any loaded model.
    const MaskDecoderLayer layer{weights.data(), bias.data(), g.in, g.out, g.kernel, g.stride};
    const std::vector<float> input = uniform_noise(static_cast<std::size_t>(g.positions) * g.in, 13);
    const std::vector<float> want = reference_mask(layer, input, g.positions);
    std::vector<float> got(want.size(), std::nanf(""));
    mask_decode(layer, input.data(), got.data(), g.positions);
    EXPECT_EQ(got, want) << g.in << "/" << g.out << "/" << g.kernel << "/" << g.stride << "/" << g.positions;
  }
}

TEST(MaskDecode, EdgeBinsTakeOneProductPerChannelAndZeroInputGivesTheBias) {
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    // Output channel 0 has weights of 1 and channel 1 has weights of 0.5; with all inputs at 1,
    // each bin sums to the count of taps that reach it.
    std::vector<float> weights(96 * 2 * 8, 1.0f);
    for (int ci = 0; ci < 96; ++ci)
      for (int k = 0; k < 8; ++k) weights[(ci * 2 + 1) * 8 + k] = 0.5f;
    const float bias[2] = {0.25f, -4.0f};
    const MaskDecoderLayer layer{weights.data(), bias, 96, 2, 8, 4};
    std::vector<float> input(128 * 96, 1.0f);
    std::vector<float> mask(1024);
    mask_decode(layer, input.data(), mask.data(), 128);
    for (int n = 0; n < 512; ++n) {
      // Bin n takes tap k of position t where n = 4t - 2 + k, which is two taps per channel (192
      // in all) inside. Bins 0, 1, 510 and 511 take one tap per channel (96), because positions -1
      // and 128 do not exist.
      const float products = (n < 2 || n >= 510) ? 96.0f : 192.0f;
      ASSERT_EQ(mask[n], 0.25f + products) << n << " tier " << tier;
      ASSERT_EQ(mask[512 + n], -4.0f + 0.5f * products) << n << " tier " << tier;
    }
    std::fill(input.begin(), input.end(), 0.0f);
    mask_decode(layer, input.data(), mask.data(), 128);
    for (int n = 0; n < 512; ++n) {
      ASSERT_EQ(mask[n], 0.25f);
      ASSERT_EQ(mask[512 + n], -4.0f);
    }
    // The taps that would reach past the ends (from positions -1 and 128) are never applied: infinite
    // weights there leave the edge bins alone.
    std::fill(input.begin(), input.end(), 1.0f);
    // Taps 0, 1, 6 and 7 of input channel 0 into output channel 0. At positions 0 and 127 these
    // taps reach bins -2, -1, 512 and 513, so they must stay unused there. At other positions they
    // reach bins 4 and 506, which become infinite.
    for (int k : {0, 1, 6, 7}) weights[k] = std::numeric_limits<float>::infinity();
    mask_decode(layer, input.data(), mask.data(), 128);
    for (int n : {0, 1, 510, 511}) EXPECT_EQ(mask[n], 0.25f + 96.0f) << n << " tier " << tier;
    EXPECT_TRUE(std::isinf(mask[4]));
    EXPECT_TRUE(std::isinf(mask[506]));
  }
}

}  // namespace
}  // namespace qm_engine::native
