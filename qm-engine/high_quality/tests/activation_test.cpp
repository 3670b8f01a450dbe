/*
 * Tests the scalar rational sigmoid and SiLU approximation at fixed points, against the
 * double-precision logistic and for staying within [0, 1]. It also checks that the 16-lane AVX-512
 * instantiations return the same bits as the scalar ones. The templates are included inside an
 * AVX-512 target region, so only the test that first checks the processor runs that code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-engine/high_quality/target.hpp"

// The 16-lane templates are built for AVX-512 here; the tests below call them only on processors that have it.
QM_BEGIN_TARGET(QM_ISA_AVX512)
#include "qm-engine/high_quality/activation.hpp"
QM_END_TARGET

namespace qm_engine::native {
namespace {

using testing_support::can_run;

// Large arguments saturate exactly: SiLU returns the input itself at 12 and a negative zero at
// -12, and the sigmoid reaches exactly 1 or 0 at plus or minus 11.
TEST(RationalSigmoid, KnownValues) {
  EXPECT_EQ(rational_sigmoid(0.0f), 0.5f);
  EXPECT_EQ(silu_approx(0.0f), 0.0f);
  EXPECT_NEAR(silu_approx(1.0f), 0.7310f, 5e-4f);
  EXPECT_EQ(silu_approx(12.0f), 12.0f);
  const float neg = silu_approx(-12.0f);
  EXPECT_EQ(neg, 0.0f);
  EXPECT_TRUE(std::signbit(neg));
  EXPECT_EQ(rational_sigmoid(11.0f), 1.0f);
  EXPECT_EQ(rational_sigmoid(-11.0f), 0.0f);
}

// A step of 0.125 is exact in float, so the 161 sample points always land on the same values; the
// 2e-3 bound is absolute, not relative.
TEST(RationalSigmoid, FollowsTheLogistic) {
  for (float x = -10.0f; x <= 10.0f; x += 0.125f) {
    const double exact = 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
    EXPECT_NEAR(rational_sigmoid(x), exact, 2e-3) << x;
  }
}

TEST(RationalSigmoid, StaysInTheUnitInterval) {
  for (float x = -40.0f; x <= 40.0f; x += 1.0f / 64) {
    const float s = rational_sigmoid(x);
    EXPECT_GE(s, 0.0f) << x;
    EXPECT_LE(s, 1.0f) << x;
  }
}

// Loads 16 inputs, runs both approximations on the vector type and stores the lanes, so each lane
// can be compared with the scalar call on the same input.
QM_TARGET_AVX512 void sixteen_lanes(const float* in, float* sig, float* silu) {
  _mm512_storeu_ps(sig, rational_sigmoid<F32x16>(_mm512_loadu_ps(in)));
  _mm512_storeu_ps(silu, silu_approx<F32x16>(_mm512_loadu_ps(in)));
}

TEST(RationalSigmoid, SixteenLanesMatchEightLanesBitForBit) {
  // The skip must come first, because sixteen_lanes uses AVX-512 instructions that a processor
  // without them cannot execute.
  if (!can_run(kTierAvx512Vnni)) GTEST_SKIP() << "no AVX-512 on this processor";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-14.0f, 14.0f);
  for (int round = 0; round < 200; ++round) {
    float in[16], sig[16], silu[16];
    for (float& v : in) v = dist(rng);
    sixteen_lanes(in, sig, silu);
    for (int i = 0; i < 16; ++i) {
      const float g = rational_sigmoid(in[i]);
      // memcmp compares bit patterns, so a lane giving +0 where the scalar gives -0 fails here,
      // though EXPECT_EQ on the floats would pass.
      EXPECT_EQ(std::memcmp(&sig[i], &g, 4), 0) << in[i];
      const float s = silu_approx(in[i]);
      EXPECT_EQ(std::memcmp(&silu[i], &s, 4), 0) << in[i];
    }
  }
}

}  // namespace
}  // namespace qm_engine::native
