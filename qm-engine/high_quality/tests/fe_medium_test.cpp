// The engine's entry points: argument checks, the floating-point mode, the lifecycle (second init,
// process outside init, destroy twice, init after destroy) and the warm-up leaving no trace.
#include "qm-engine/high_quality/fe_medium.hpp"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "kernel_reference.hpp"
#include "qm-engine/high_quality/frame.hpp"

namespace qm_engine::native {
namespace {

using testing_support::BlobVariant;
using testing_support::make_fe_blob;
using testing_support::random_floats;

constexpr unsigned kFtzDaz = 0x8040;

std::int32_t init(const std::vector<std::uint8_t>& blob) {
  return fe_medium_init(blob.data(), static_cast<std::int32_t>(blob.size()));
}

// `frames` frames of a fixed noise signal through the initialised engine.
std::vector<float> run(int frames) {
  const std::vector<float> input = random_floats(static_cast<std::size_t>(frames) * 320, 77, -0.3f, 0.3f);
  std::vector<float> out(input.size(), -1.0f);
  for (int f = 0; f < frames; ++f) fe_medium_process(input.data() + 320 * f, out.data() + 320 * f);
  return out;
}

class FeMedium : public ::testing::Test {
 protected:
  void SetUp() override { saved_csr_ = _mm_getcsr(); }
  void TearDown() override {
    fe_medium_destroy();
    _mm_setcsr(saved_csr_);
  }
  unsigned saved_csr_ = 0;
};

TEST_F(FeMedium, RefusesBadArgumentsAndSetsTheFloatingPointModeOnlyOnceChecked) {
  const std::vector<std::uint8_t> valid = make_fe_blob(BlobVariant::Random);
  _mm_setcsr(_mm_getcsr() & ~kFtzDaz);
  EXPECT_EQ(fe_medium_init(nullptr, 565108), -1);
  EXPECT_EQ(fe_medium_init(valid.data(), 0), -1);
  EXPECT_EQ(fe_medium_init(valid.data(), -565108), -1);
  EXPECT_EQ(_mm_getcsr() & kFtzDaz, 0u);  // refused before the mode is touched
  for (BlobVariant v : {BlobVariant::ShortByOne, BlobVariant::LongByOne}) {
    _mm_setcsr(_mm_getcsr() & ~kFtzDaz);
    EXPECT_EQ(init(make_fe_blob(v)), -1);
    EXPECT_EQ(_mm_getcsr() & kFtzDaz, kFtzDaz);  // set, then the blob was refused
  }
  std::vector<std::uint8_t> bad_magic = valid;
  bad_magic[3] ^= 1;
  EXPECT_EQ(init(bad_magic), -1);
  EXPECT_EQ(FE_MEDIUM_STATE, nullptr);
  EXPECT_EQ(init(valid), 0);
  EXPECT_NE(FE_MEDIUM_STATE, nullptr);
}

TEST_F(FeMedium, ProcessOutsideInitLeavesTheOutputAlone) {
  const std::vector<float> in(320, 0.25f);
  std::vector<float> out(320, 7.0f);
  fe_medium_process(in.data(), out.data());
  EXPECT_EQ(out, std::vector<float>(320, 7.0f));
  const std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random);
  ASSERT_EQ(init(blob), 0);
  fe_medium_process(in.data(), out.data());
  EXPECT_NE(out, std::vector<float>(320, 7.0f));
  fe_medium_destroy();
  fe_medium_destroy();  // twice is harmless
  std::fill(out.begin(), out.end(), 7.0f);
  fe_medium_process(in.data(), out.data());
  EXPECT_EQ(out, std::vector<float>(320, 7.0f));
}

TEST_F(FeMedium, SecondInitKeepsTheFirstModelAndReinitRepeatsTheOutput) {
  const std::vector<std::uint8_t> a = make_fe_blob(BlobVariant::Random, 1);
  const std::vector<std::uint8_t> b = make_fe_blob(BlobVariant::Random, 2);
  ASSERT_EQ(init(a), 0);
  EXPECT_EQ(fe_medium_init(nullptr, 0), 0);
  EXPECT_EQ(init(b), 0);
  const std::vector<float> first = run(12);
  fe_medium_destroy();

  ASSERT_EQ(init(a), 0);
  const std::vector<float> again = run(12);
  EXPECT_EQ(0, std::memcmp(first.data(), again.data(), first.size() * sizeof(float)));  // b was never used
  fe_medium_destroy();

  ASSERT_EQ(init(b), 0);
  EXPECT_NE(run(12), first);
}

TEST_F(FeMedium, WarmUpLeavesNoTraceInTheFirstFrame) {
  // The first frames after init equal those of a state that never ran: a freshly allocated state
  // driven directly by the frame pass.
  const std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random, 3);
  ASSERT_EQ(init(blob), 0);
  const std::vector<float> via_entry = run(4);
  FeMediumState* fresh = alloc_state();
  ASSERT_NE(fresh, nullptr);
  const std::vector<float> input = random_floats(4 * 320, 77, -0.3f, 0.3f);
  std::vector<float> direct(input.size());
  for (int f = 0; f < 4; ++f) run_frame(*fresh, FE_MEDIUM_MODEL, input.data() + 320 * f, direct.data() + 320 * f);
  free_state_block(fresh);
  EXPECT_EQ(0, std::memcmp(via_entry.data(), direct.data(), direct.size() * sizeof(float)));
}

}  // namespace
}  // namespace qm_engine::native
