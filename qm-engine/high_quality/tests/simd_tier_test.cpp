/*
 * Checks how a SIMD kernel tier is chosen from CPU feature bits and bound into the process-wide
 * SIMD_TIER, and checks the scratch pretouch. select_tier_from maps feature bits to one of three
 * kernel tables and prints one line naming the tier. It keeps the first choice until reset_tier
 * clears it. last_printed holds the code of the last tier announced, so a later choice of the same
 * tier prints nothing. force_tier binds a tier by its code without printing, and because all of
 * this is global, the fixture resets it around every test.
 */
#include "qm-engine/high_quality/simd_tier.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/kernel_scratch.hpp"

namespace qm_engine::native {
namespace {

// Every tier bit plus both OS register-state bits: the set that selects the widest tier.
constexpr std::uint32_t kAvx512Host =
    kFeatureAvx2Tier | kFeatureAvxVnniTier | kFeatureAvx512Tier | kFeatureOsYmm | kFeatureOsZmm;

class SelectTier : public testing::Test {
 protected:
  void SetUp() override {
    reset_tier();
    // reset_tier does not clear last_printed, so it is cleared here to make each test's first
    // choice print.
    SIMD_TIER.last_printed = -1;
  }
  void TearDown() override { reset_tier(); }
};

TEST_F(SelectTier, NoTierPrintsFatalTextEveryTime) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStderr();
    // The OS bit alone carries no tier bit, so selection fails with -1, and the fatal text prints
    // on every attempt, unlike the success line.
    EXPECT_EQ(select_tier_from(kFeatureOsYmm), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("[fe_qgemm] FATAL: host CPU has no supported SIMD tier.\n"
                               "  required: ARM NEON (arm64) or x86 AVX2+FMA3+F16C (x86_64) at minimum.\n"
                               "  cpu=") +
                       cpu_name() + "\n");
    EXPECT_EQ(SIMD_TIER.initialised, 0);
    EXPECT_EQ(SIMD_TIER.kernels, nullptr);
  }
}

struct TierCase {
  std::uint32_t bits;
  std::int32_t code;
  const char* name;
  const TierKernels* kernels;
};

TEST_F(SelectTier, BindsTheTierAndPrintsOneLine) {
  const TierCase cases[] = {
      {kFeatureAvx2Tier | kFeatureOsYmm, 120, "avx2", &AVX2_KERNELS},
      {kFeatureAvx2Tier | kFeatureAvxVnniTier | kFeatureOsYmm, 130, "avxvnni", &AVXVNNI_KERNELS},
      {kAvx512Host, 140, "avx512vnni", &AVX512VNNI_KERNELS},
  };
  for (const TierCase& c : cases) {
    // Each case needs a fresh choice, because a bound tier ignores any later feature bits.
    reset_tier();
    testing::internal::CaptureStderr();
    EXPECT_EQ(select_tier_from(c.bits), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[fe_qgemm] cpu=") + cpu_name() + " tier=" + c.name + "\n");
    ASSERT_EQ(SIMD_TIER.kernels, c.kernels);
    EXPECT_EQ(SIMD_TIER.kernels->code, c.code);
    EXPECT_STREQ(SIMD_TIER.kernels->name, c.name);
    EXPECT_EQ(SIMD_TIER.initialised, 1);
    // last_printed takes the tier's code, and that is what keeps a second identical line from
    // printing.
    EXPECT_EQ(SIMD_TIER.last_printed, c.code);
  }
}

TEST_F(SelectTier, ChosenOnceAndTheLineIsNotRepeated) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(select_tier_from(kFeatureAvx2Tier | kFeatureOsYmm), 0);
  // Once chosen, other features change nothing.
  EXPECT_EQ(select_tier_from(0), 0);
  EXPECT_EQ(select_tier_from(kAvx512Host), 0);
  EXPECT_EQ(SIMD_TIER.kernels, &AVX2_KERNELS);
  // A new choice of the same tier (a later engine start after the tier was forgotten) prints nothing.
  reset_tier();
  // Only one line is expected in total, because the reset cleared the binding but left
  // last_printed at code 120.
  EXPECT_EQ(select_tier_from(kFeatureAvx2Tier | kFeatureOsYmm), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("[fe_qgemm] cpu=") + cpu_name() + " tier=avx2\n");
}

TEST_F(SelectTier, ThisProcessorGetsATier) {
  testing::internal::CaptureStderr();
  const std::int32_t result = select_tier();
  testing::internal::GetCapturedStderr();
  const std::uint32_t bits = probe_cpu_features();
  // select_tier probes the real CPU, so a host without kFeatureAvx2Tier skips instead of failing.
  if (!(bits & kFeatureAvx2Tier)) GTEST_SKIP() << "this processor has no AVX2+FMA+F16C tier";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(SIMD_TIER.kernels, kernels_for_tier(tier_for_features(bits)));
}

TEST_F(SelectTier, ForceTierBindsWithoutPrinting) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(force_tier(130));
  // 125 is not a tier code, so it is refused and the earlier binding stays, as the next checks
  // show.
  EXPECT_FALSE(force_tier(125));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(SIMD_TIER.kernels, &AVXVNNI_KERNELS);
  EXPECT_EQ(&chosen_kernels(), &AVXVNNI_KERNELS);
  // A forced tier may replace one that is already bound, which select_tier_from never does.
  EXPECT_TRUE(force_tier(140));
  EXPECT_EQ(&chosen_kernels(), &AVX512VNNI_KERNELS);
  EXPECT_EQ(select_tier(), 0);  // already chosen
  EXPECT_EQ(SIMD_TIER.kernels, &AVX512VNNI_KERNELS);
}

// Before any tier is chosen the element-wise passes run their 8-lane forms, which every tier can run.
TEST_F(SelectTier, PassesBeforeAnyChoiceAreTheEightLaneOnes) {
  reset_tier();
  EXPECT_EQ(&chosen_kernels(), &AVX2_KERNELS);
}

TEST(Pretouch, WritesZeroAtEveryPageOfEachGroup) {
  auto* qgemm = reinterpret_cast<unsigned char*>(&QGEMM_SCRATCH);
  auto* gru = reinterpret_cast<unsigned char*>(&GRU_AVX2_SCRATCH);
  // Both scratch groups are filled with 0x5A, so the only zero bytes afterwards are the ones
  // pretouch_scratch wrote.
  for (std::size_t i = 0; i < sizeof QGEMM_SCRATCH; ++i) qgemm[i] = 0x5A;
  for (std::size_t i = 0; i < sizeof GRU_AVX2_SCRATCH; ++i) gru[i] = 0x5A;
  pretouch_scratch();
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < sizeof QGEMM_SCRATCH; ++i) {
    if (qgemm[i] == 0) {
      ++zeros;
      // Each zero sits at a multiple of kPageBytes from the start of QGEMM_SCRATCH, one byte per
      // page.
      EXPECT_EQ(i % kPageBytes, 0u);
    }
  }
  EXPECT_EQ(zeros, 49u);
  EXPECT_EQ(QGEMM_PANEL[0], 0);
  // The byte right after a page start keeps the fill, which shows that only one byte per page is
  // written.
  EXPECT_EQ(QGEMM_PANEL[1], 0x5A);
  zeros = 0;
  for (std::size_t i = 0; i < sizeof GRU_AVX2_SCRATCH; ++i) zeros += gru[i] == 0;
  EXPECT_EQ(zeros, 40u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&QGEMM_WIDE_ACT[0]) % kPageBytes, 0u);
  // QGEMM_PANEL lies a fixed 196608 bytes after the page-aligned QGEMM_WIDE_ACT.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&QGEMM_PANEL[0]), reinterpret_cast<std::uintptr_t>(&QGEMM_WIDE_ACT[0]) + 196608);
}

}  // namespace
}  // namespace qm_engine::native
