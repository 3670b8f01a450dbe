// The int8 matrix kernels (qgemm_i32, qgemm_f32, qgemm_f32_add, qgemm_f32_absmax) on every tier this
// processor runs, and the tier-130 source through its EVEX build: exact sums and bit-identical float
// outputs against the scalar reference, at the network's shapes and at the block edges.
#include "qm-engine/high_quality/qgemm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/qgemm_evex.hpp"
#include "qm-engine/high_quality/qgemm_fused.hpp"
#include "qm-engine/high_quality/tier_kernels.hpp"
#include "qm-engine/high_quality/tests/kernel_reference.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"

namespace qm_engine::native {
namespace {

using testing_support::can_run;
using testing_support::random_bytes;
using testing_support::random_floats;
using testing_support::random_tiles;
using testing_support::reference_dequantise;
using testing_support::reference_sum;

// Binds one tier's four qgemm entry points under a name; each instance of the parameterised suite
// below receives one Member, and SetUp skips it unless can_run accepts needs.
struct Member {
  const char* name;
  std::int32_t needs;  // tier code the processor must run
  // When true, expect_exact_sums requires every activation byte to come back XORed with 0x80 after
  // qgemm_i32; when false, the bytes must be unchanged, which is why later tests restore the
  // activations between calls.
  bool flips;          // rewrites the activation bytes (dot-product members)
  QgemmI32Fn i32;
  QgemmF32Fn f32;
  QgemmF32AddFn add;
  QgemmF32AbsmaxFn absmax;
};

// Both avxvnni_evex and avx512vnni need kTierAvx512Vnni, so a processor without that tier skips
// two of the four members.
const Member kMembers[] = {
    {"avx2", kTierAvx2, false, qgemm_i32_avx2, qgemm_f32_avx2, qgemm_f32_add_avx2, qgemm_f32_absmax_avx2},
    {"avxvnni", kTierAvxVnni, true, qgemm_i32_avxvnni, qgemm_f32_avxvnni, qgemm_f32_add_avxvnni,
     qgemm_f32_absmax_avxvnni},
    // The tier-130 source with the EVEX dot product: runs wherever tier 140 does.
    {"avxvnni_evex", kTierAvx512Vnni, true, qgemm_i32_avxvnni_evex, qgemm_f32_avxvnni_evex, qgemm_f32_add_avxvnni_evex,
     qgemm_f32_absmax_avxvnni_evex},
    {"avx512vnni", kTierAvx512Vnni, true, qgemm_i32_avx512vnni, qgemm_f32_avx512vnni, qgemm_f32_add_avx512vnni,
     qgemm_f32_absmax_avx512vnni},
};

// Supplies the member name as the gtest parameter suffix, so failures read as
// Members/Qgemm.Test/avxvnni_evex rather than a numeric index; the names use only letters, digits
// and underscores, as gtest requires.
std::string member_name(const testing::TestParamInfo<Member>& info) { return info.param.name; }

class Qgemm : public testing::TestWithParam<Member> {
 protected:
  // Skipping in SetUp means the test body never runs, so no kernel is entered on a processor that
  // lacks its instructions.
  void SetUp() override {
    if (!can_run(GetParam().needs)) GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " member";
  }
};

// cols is the number of activation columns of K bytes each, N the number of weight rows and of
// outputs per column, K the shared depth; outputs are laid out column by column, so row n of
// column c sits at c * ldc + n.
struct Shape {
  std::int32_t cols, N, K;
};

// The network's products, then the block edges: 12- and 8-column blocks, 16- and 8-row blocks,
// K = 0 and the shortest depths.
const Shape kShapes[] = {
    {96, 72, 128}, {72, 72, 96}, {72, 128, 72}, {128, 96, 72}, {128, 96, 192},  // qgemm_f32
    {72, 216, 72},                                                              // QKV projection
    {64, 96, 96},  {72, 24, 72},                                                // qgemm_i32
    {8, 8, 4},     {16, 8, 8},   {24, 16, 12},  {32, 24, 16},  {40, 40, 20},   {48, 72, 36}, {16, 8, 0},
};

// Base seed; the tests add the shape's N, cols or K, or a small constant, so operands differ
// between shapes and between W and the activations.
constexpr std::int32_t kSeed = 7;

// Compares raw bits rather than values: -0.0f and 0.0f differ here although operator== calls them
// equal, so a difference in the sign of zero fails the bit-identical checks.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// qgemm_i32 on random operands: every sum exact, and the activations flipped by the dot-product
// members only.
void expect_exact_sums(const Member& m, const Shape& s, std::uint32_t seed) {
  SCOPED_TRACE(testing::Message() << s.cols << "x" << s.N << "x" << s.K);
  const auto W = random_tiles(s.N, s.K, seed + s.N);
  const auto original = random_bytes(static_cast<std::size_t>(s.cols) * s.K, seed + s.cols);
  auto act = original;
  // Filled with a non-zero pattern so an output the kernel never writes fails the comparison
  // instead of passing as a zero sum.
  std::vector<std::int32_t> C(static_cast<std::size_t>(s.cols) * s.N, 0x5A5A5A5A);
  // ldc equals N, so the outputs of one column are packed with no gap.
  m.i32(s.cols, s.N, s.K, act.data(), W.data(), C.data(), s.N);
  // The reference reads original, not act, because a dot-product member has already flipped act
  // during the call.
  for (std::int32_t c = 0; c < s.cols; ++c)
    for (std::int32_t n = 0; n < s.N; ++n)
      ASSERT_EQ(C[static_cast<std::size_t>(c) * s.N + n], reference_sum(W.data(), n, s.K, original.data() + c * s.K))
          << "column " << c << " row " << n;
  // The flip is checked byte by byte as unsigned values; an activation of 5 (0x05) must read 0x85
  // after a dot-product member and 0x05 after avx2.
  for (std::size_t i = 0; i < act.size(); ++i)
    ASSERT_EQ(static_cast<std::uint8_t>(act[i]), static_cast<std::uint8_t>(original[i] ^ (m.flips ? 0x80 : 0)));
}

TEST_P(Qgemm, I32SumsAreExact) {
  for (const Shape& s : kShapes) expect_exact_sums(GetParam(), s, kSeed);
}

// qgemm_i32 takes the vectors left after the 12- and 8-blocks one at a time (except where only blocks
// of 8 exist: tier 140's last 8-row block, checked among the stops below).
TEST_P(Qgemm, I32TakesRemainderVectorsOneAtATime) {
  // Each column count (65, 1, 13) is not a multiple of 8, so columns remain after the block loops;
  // 13 columns with N = 16 pass here although the same columns with N = 24 abort on tier 140
  // below.
  for (const Shape& s : {Shape{65, 96, 96}, Shape{1, 32, 8}, Shape{13, 16, 96}}) expect_exact_sums(GetParam(), s, 1);
}

// f32, with and without offset and SiLU, into a wider output stride whose gaps must stay untouched.
TEST_P(Qgemm, F32MatchesReferenceBitForBit) {
  const Member& m = GetParam();
  for (const Shape& s : kShapes) {
    // Bit 0 of variant selects the offset and bit 1 SiLU, so the four passes cover neither, offset
    // only, SiLU only and both.
    for (int variant = 0; variant < 4; ++variant) {
      const bool with_offset = variant & 1;
      const std::int32_t silu = variant >> 1;
      SCOPED_TRACE(testing::Message() << s.cols << "x" << s.N << "x" << s.K << " offset " << with_offset << " silu "
                                      << silu);
      const auto W = random_tiles(s.N, s.K, kSeed + s.K);
      // Activations are drawn from -127..127 here, leaving out -128.
      const auto original = random_bytes(static_cast<std::size_t>(s.cols) * s.K, kSeed + variant, -127, 127);
      const auto scale = random_floats(s.N, kSeed, 1e-4f, 4e-3f);
      const auto offset = random_floats(s.N, kSeed + 1, -3.0f, 3.0f);
      const float* off = with_offset ? offset.data() : nullptr;
      // Five extra floats per column start at -7.5f and must keep that value, showing the kernel
      // writes only the first N of each ldc.
      const std::int32_t ldc = s.N + 5;
      auto act = original;
      std::vector<float> out(static_cast<std::size_t>(s.cols) * ldc, -7.5f);
      m.f32(s.cols, s.N, s.K, act.data(), W.data(), scale.data(), off, out.data(), ldc, silu);
      for (std::int32_t c = 0; c < s.cols; ++c) {
        for (std::int32_t n = 0; n < ldc; ++n) {
          const float got = out[static_cast<std::size_t>(c) * ldc + n];
          if (n >= s.N) {
            ASSERT_EQ(got, -7.5f);
            continue;
          }
          // Exact integer sum, then the shared reference dequantisation with scale[n] and
          // offset[n] when off is set; SiLU comes afterwards, and since the result must match bit
          // for bit, every rounding step of the kernel has to agree with the reference.
          float want =
              reference_dequantise(reference_sum(W.data(), n, s.K, original.data() + c * s.K), scale[n], off, n);
          if (silu) want = silu_approx(want);
          ASSERT_TRUE(same_bits(got, want)) << "column " << c << " row " << n << ": " << got << " vs " << want;
        }
      }
    }
  }
}

// add must leave base + r in sum, and absmax must overwrite y with r and report the largest |r|;
// both start from the same random base, so the gaps between N and ld are checked against it.
TEST_P(Qgemm, FusedAddAndAbsmaxMatchReference) {
  const Member& m = GetParam();
  for (const Shape& s : kShapes) {
    for (bool with_offset : {false, true}) {
      SCOPED_TRACE(testing::Message() << s.cols << "x" << s.N << "x" << s.K << " offset " << with_offset);
      const auto W = random_tiles(s.N, s.K, kSeed + 3);
      const auto original = random_bytes(static_cast<std::size_t>(s.cols) * s.K, kSeed + 4, -127, 127);
      const auto cs = random_floats(s.N, kSeed + 5, 1e-4f, 4e-3f);
      const auto offset = random_floats(s.N, kSeed + 6, -3.0f, 3.0f);
      const float* off = with_offset ? offset.data() : nullptr;
      const std::int32_t ld = s.N + 3;
      const auto base = random_floats(static_cast<std::size_t>(s.cols) * ld, kSeed + 7, -1.0f, 1.0f);

      auto act = original;
      auto sum = base;
      m.add(s.cols, s.N, s.K, act.data(), W.data(), cs.data(), off, sum.data(), ld);
      // The add call may have flipped the activations, so they are restored before the absmax call
      // reads them.
      act = original;
      auto y = base;
      // Starts at -1 so a kernel that never writes absmax fails; the reference maximum starts at 0
      // since |r| is never negative.
      float absmax = -1.0f;
      m.absmax(s.cols, s.N, s.K, act.data(), W.data(), cs.data(), off, y.data(), ld, &absmax);

      float want_absmax = 0.0f;
      for (std::int32_t t = 0; t < s.cols; ++t) {
        for (std::int32_t n = 0; n < ld; ++n) {
          const std::size_t i = static_cast<std::size_t>(t) * ld + n;
          if (n >= s.N) {
            ASSERT_EQ(sum[i], base[i]);
            ASSERT_EQ(y[i], base[i]);
            continue;
          }
          const float r =
              reference_dequantise(reference_sum(W.data(), n, s.K, original.data() + t * s.K), cs[n], off, n);
          // sum is checked against base[i] + r with one float addition, the rounding the kernel's
          // accumulate must reproduce.
          ASSERT_TRUE(same_bits(sum[i], base[i] + r)) << "token " << t << " row " << n;
          ASSERT_TRUE(same_bits(y[i], r)) << "token " << t << " row " << n;
          want_absmax = std::fabs(r) > want_absmax ? std::fabs(r) : want_absmax;
        }
      }
      EXPECT_TRUE(same_bits(absmax, want_absmax)) << absmax << " vs " << want_absmax;
    }
  }
}

// The largest magnitudes: four activations of -128 against weights of 127 in every group, on the
// widened path (K = 192) and on tier 120's direct path (a * K above the widened area; K above 384).
TEST_P(Qgemm, ExtremeValuesDoNotSaturate) {
  const Member& m = GetParam();
  for (const Shape& s : {Shape{16, 16, 192}, Shape{16, 16, 96}, Shape{520, 16, 192}, Shape{8, 8, 388}}) {
    SCOPED_TRACE(testing::Message() << s.cols << "x" << s.N << "x" << s.K);
    const auto W = random_tiles(s.N, s.K, 0, 127, 127);
    std::vector<std::int8_t> act(static_cast<std::size_t>(s.cols) * s.K, -128);
    std::vector<std::int32_t> C(static_cast<std::size_t>(s.cols) * s.N);
    m.i32(s.cols, s.N, s.K, act.data(), W.data(), C.data(), s.N);
    // Every sum is -K * 128 * 127; for K = 192 that is -3,121,152 and for K = 388 it is
    // -6,307,328, inside int32 and below 2^24, so the float check below is exact too.
    for (std::int32_t v : C) ASSERT_EQ(v, -s.K * 128 * 127);

    // Refilled because the i32 call may have flipped the bytes.
    act.assign(act.size(), -128);
    std::vector<float> out(static_cast<std::size_t>(s.cols) * s.N);
    // A scale of 1 with no offset and no SiLU makes each float output the raw sum converted to
    // float.
    const std::vector<float> ones(s.N, 1.0f);
    m.f32(s.cols, s.N, s.K, act.data(), W.data(), ones.data(), nullptr, out.data(), s.N, 0);
    for (float v : out) ASSERT_EQ(v, static_cast<float>(-s.K * 128 * 127));
  }
}

// Random operands on the direct path of tier 120 (and the same shapes on the other members).
TEST_P(Qgemm, DeepAndWideProductsAreExact) {
  // The other members run the same shapes, so the deep and wide cases are checked on every tier.
  for (const Shape& s : {Shape{520, 16, 192}, Shape{16, 24, 388}}) expect_exact_sums(GetParam(), s, 11);
}

// With no depth the output is f(offset): this also pins SiLU's edge values.
TEST_P(Qgemm, ZeroDepthGivesActivatedOffset) {
  const Member& m = GetParam();
  const std::vector<float> offset = {0.0f, 1.0f, 12.0f, -12.0f, 10.5f, -10.5f, -0.5f, 3.0f};
  const std::vector<float> scale(8, 0.25f);
  // W is passed as nullptr, so the kernels must not dereference it when K is 0.
  std::int8_t act[8] = {};
  std::vector<float> out(64, 9.0f);
  // With no depth each output is silu_approx(offset[n]), the same for all eight columns,
  // overwriting the 9.0f fill.
  m.f32(8, 8, 0, act, nullptr, scale.data(), offset.data(), out.data(), 8, 1);
  for (int c = 0; c < 8; ++c) {
    // Pinned values: SiLU of 0 is 0, of 1 about 0.731, of 12 and 10.5 exactly the input, and of
    // -12 and -10.5 a negative zero, checked through signbit because EXPECT_EQ treats -0 as 0.
    EXPECT_EQ(out[c * 8 + 0], 0.0f);
    EXPECT_NEAR(out[c * 8 + 1], 0.731059f, 2e-3f);
    EXPECT_EQ(out[c * 8 + 2], 12.0f);
    EXPECT_EQ(out[c * 8 + 3], 0.0f);
    EXPECT_TRUE(std::signbit(out[c * 8 + 3]));
    EXPECT_EQ(out[c * 8 + 4], 10.5f);
    EXPECT_TRUE(std::signbit(out[c * 8 + 5]));
    for (int n = 0; n < 8; ++n) EXPECT_TRUE(same_bits(out[c * 8 + n], silu_approx(offset[n])));
  }
  // i32 with K = 0 must overwrite the 3s with zeros rather than leave them.
  std::vector<std::int32_t> C(64, 3);
  m.i32(8, 8, 0, act, nullptr, C.data(), 8);
  for (std::int32_t v : C) EXPECT_EQ(v, 0);
  // Without an offset and with SiLU off, a zero-depth product is 0 everywhere.
  m.f32(8, 8, 0, act, nullptr, scale.data(), nullptr, out.data(), 8, 0);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST_P(Qgemm, EmptyProductsWriteNothing) {
  const Member& m = GetParam();
  const auto W = random_tiles(16, 8, kSeed);
  std::vector<std::int8_t> act(128, 5);
  std::vector<float> out(256, 4.0f);
  const std::vector<float> scale(16, 1.0f);
  std::vector<std::int32_t> C(256, 4);
  float absmax = -1.0f;
  // Zero columns, zero rows and a negative row count all count as empty.
  for (const auto& [cols, N] : {std::pair{0, 16}, std::pair{16, 0}, std::pair{16, -8}}) {
    m.f32(cols, N, 8, act.data(), W.data(), scale.data(), nullptr, out.data(), 16, 0);
    m.i32(cols, N, 8, act.data(), W.data(), C.data(), 16);
    m.add(cols, N, 8, act.data(), W.data(), scale.data(), nullptr, out.data(), 16);
    m.absmax(cols, N, 8, act.data(), W.data(), scale.data(), nullptr, out.data(), 16, &absmax);
    // absmax must be set to 0 even when nothing is computed.
    EXPECT_EQ(absmax, 0.0f);
  }
  // All four kernels share out, so a write by any of them would change the 4.0f fill.
  for (float v : out) EXPECT_EQ(v, 4.0f);
  for (std::int32_t v : C) EXPECT_EQ(v, 4);
}

// Counts that break the 8 x 8 tile stop the process with the tile message.
TEST_P(Qgemm, BrokenTileCountsStopTheProcess) {
  const Member& m = GetParam();
  // The threadsafe style re-executes the test binary for each death statement instead of forking
  // the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kMessage = "GEMM dimension is not a multiple of the 8x8 tile; the scalar remainder kernel was removed";
  const auto W = random_tiles(24, 8, kSeed);
  std::vector<std::int8_t> act(24 * 8, 1);
  std::vector<float> out(24 * 24);
  std::vector<std::int32_t> C(24 * 24);
  const std::vector<float> scale(24, 1.0f);
  float absmax = 0.0f;
  // 12 and 20 columns are not multiples of 8 and abort for f32 and add, unlike qgemm_i32, which
  // accepted 13 columns above.
  for (std::int32_t cols : {12, 20}) {
    EXPECT_DEATH(m.f32(cols, 8, 8, act.data(), W.data(), scale.data(), nullptr, out.data(), 8, 0), kMessage);
    EXPECT_DEATH(m.add(cols, 8, 8, act.data(), W.data(), scale.data(), nullptr, out.data(), 8), kMessage);
  }
  // Row counts of 4, 12 and 20 are not multiples of 8 and abort as well.
  EXPECT_DEATH(m.absmax(16, 4, 8, act.data(), W.data(), scale.data(), nullptr, out.data(), 8, &absmax), kMessage);
  EXPECT_DEATH(m.i32(8, 12, 8, act.data(), W.data(), C.data(), 12), kMessage);
  EXPECT_DEATH(m.f32(8, 20, 8, act.data(), W.data(), scale.data(), nullptr, out.data(), 20, 0), kMessage);
}

// N = 24 ends in an 8-row block after a 16-row block; with 13 columns that last block aborts,
// although 13 columns with N = 16 passed on the same member.
TEST(QgemmTier140, FinalEightRowBlockTakesBlocksOfEightOnly) {
  if (!can_run(kTierAvx512Vnni)) GTEST_SKIP() << "this processor cannot run tier 140";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto W = random_tiles(24, 8, kSeed);
  std::vector<std::int8_t> act(13 * 8, 1);
  std::vector<std::int32_t> C(13 * 24);
  // The expected text is matched as a regular expression, so this substring of the tile message
  // suffices.
  EXPECT_DEATH(qgemm_i32_avx512vnni(13, 24, 8, act.data(), W.data(), C.data(), 24), "8x8 tile");
}

// K = 388 puts tier 120 on its direct path, where 13 columns abort, although 13 columns with K =
// 96 passed in I32TakesRemainderVectorsOneAtATime.
TEST(QgemmTier120, DirectPathTakesBlocksOfEightOnly) {
  if (!can_run(kTierAvx2)) GTEST_SKIP() << "this processor cannot run tier 120";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto W = random_tiles(8, 388, kSeed);
  std::vector<std::int8_t> act(13 * 388, 1);
  std::vector<std::int32_t> C(13 * 8);
  EXPECT_DEATH(qgemm_i32_avx2(13, 8, 388, act.data(), W.data(), C.data(), 8), "8x8 tile");
}

// One instantiation per kMembers entry, named by member_name.
INSTANTIATE_TEST_SUITE_P(Members, Qgemm, testing::ValuesIn(kMembers), member_name);

// Every record binds its own tier's members and no other's.
TEST(TierKernels, EachRecordBindsItsOwnMembers) {
  struct Case {
    std::int32_t code;
    const TierKernels* expected;
    QgemmI32Fn i32;
    QgemmF32Fn f32;
    QgemmF32AddFn add;
    QgemmF32AbsmaxFn absmax;
    GruStepFn gru;
    QkScoresFn scores;
    RfftForwardFn fft;
    ActivationCodesFn codes;
    WinogradOutputFn winograd_output;
    SoftmaxInt8Fn softmax;
  };
  const Case cases[] = {
      {kTierAvx2, &AVX2_KERNELS, qgemm_i32_avx2, qgemm_f32_avx2, qgemm_f32_add_avx2, qgemm_f32_absmax_avx2,
       gru_step_avx2, qk_scores_avx2, rfft_forward_avx2, quantize_store8, winograd_output8, softmax_int8_avx2},
      {kTierAvxVnni, &AVXVNNI_KERNELS, qgemm_i32_avxvnni, qgemm_f32_avxvnni, qgemm_f32_add_avxvnni,
       qgemm_f32_absmax_avxvnni, gru_step_avxvnni, qk_scores_avxvnni, rfft_forward_avx2, quantize_store8,
       winograd_output8, softmax_int8_avx2},
      {kTierAvx512Vnni, &AVX512VNNI_KERNELS, qgemm_i32_avx512vnni, qgemm_f32_avx512vnni, qgemm_f32_add_avx512vnni,
       qgemm_f32_absmax_avx512vnni, gru_step_avx512vnni, qk_scores_avx512vnni, rfft_forward_avx512, quantize_store16,
       winograd_output_avx512, softmax_int8_avx512},
  };
  for (const Case& c : cases) {
    const TierKernels* k = kernels_for_tier(c.code);
    // ASSERT stops before k is dereferenced if the lookup returned another record or nullptr.
    ASSERT_EQ(k, c.expected) << c.code;
    EXPECT_EQ(k->code, c.code);
    EXPECT_EQ(k->qgemm_i32, c.i32) << c.code;
    EXPECT_EQ(k->qgemm_f32, c.f32) << c.code;
    EXPECT_EQ(k->qgemm_f32_add, c.add) << c.code;
    EXPECT_EQ(k->qgemm_f32_absmax, c.absmax) << c.code;
    EXPECT_EQ(k->gru_step, c.gru) << c.code;
    EXPECT_EQ(k->qk_scores, c.scores) << c.code;
    EXPECT_EQ(k->fft_forward, c.fft) << c.code;
    EXPECT_EQ(k->passes.activation_codes, c.codes) << c.code;
    EXPECT_EQ(k->passes.winograd_output, c.winograd_output) << c.code;
    EXPECT_EQ(k->passes.softmax_int8, c.softmax) << c.code;
  }
  // The EVEX record is checked directly for two fields rather than through kernels_for_tier.
  EXPECT_EQ(AVXVNNI_EVEX_KERNELS.qgemm_i32, qgemm_i32_avxvnni_evex);
  EXPECT_EQ(AVXVNNI_EVEX_KERNELS.gru_step, gru_step_avxvnni_evex);
  // Code 0 and an unlisted code such as 110 have no record.
  EXPECT_EQ(kernels_for_tier(0), nullptr);
  EXPECT_EQ(kernels_for_tier(110), nullptr);
}

}  // namespace
}  // namespace qm_engine::native
