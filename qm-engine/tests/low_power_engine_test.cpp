/*
 * Tests the DTLN low-power engine with fixture weights. It covers the framing (16 kHz, hop 128,
 * block 512) and the start-up log, and the rejection of input counts that are not whole hops. It
 * checks silence from zero weights and an exact 384-sample delay from delay-line weights. It also
 * checks that output does not depend on how the input is split, and that state is kept between
 * calls. The build, noise and run helpers are shared by these tests.
 */
#include "qm-engine/low_power_engine.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "dtln_fixtures.hpp"
#include "qm-core/log.hpp"

namespace qm_engine {
namespace {

std::unique_ptr<LowPowerEngine> build(const DtlnWeights& w) {
  auto engine = LowPowerEngine::create(w);
  if (!engine) ADD_FAILURE() << engine.error();
  // A failed create is recorded as a nonfatal failure and yields null, so each caller asserts on
  // the pointer before using it.
  return engine ? std::move(*engine) : nullptr;
}

// The fixed seed gives every test the same samples on every run.
std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

std::vector<float> run(LowPowerEngine& engine, const std::vector<float>& input, std::size_t block) {
  std::vector<float> out;
  // Callers pass input lengths that are multiples of block, so each subspan lies inside the input.
  for (std::size_t i = 0; i < input.size(); i += block) {
    auto r = engine.process(std::span(input).subspan(i, block));
    EXPECT_TRUE(r.has_value());
    if (r) out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

TEST(LowPowerEngine, ReportsItsFramingAndLogsItsStart) {
  qm_core::log::ScopedCapture capture;
  auto engine = build(testing::zero_weights());
  ASSERT_TRUE(engine);
  const auto info = engine->info();
  EXPECT_EQ(info.sample_rate, 16000u);
  EXPECT_EQ(info.hop, 128u);
  EXPECT_EQ(info.block, 512u);
  EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Info,
                                      "DTLN processor initialized (sampleRate: 16000, blockShift: 128)"));
}

TEST(LowPowerEngine, AcceptsWholeHopsOnly) {
  auto engine = build(testing::random_weights(3));
  ASSERT_TRUE(engine);
  for (std::size_t n : {512u, 384u, 128u}) {
    auto r = engine->process(std::vector<float>(n, 0.1f));
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->size(), n);
  }
  // Zero is rejected along with counts such as 500 that leave a remainder when divided by 128.
  for (std::size_t n : {500u, 0u, 1u}) {
    auto r = engine->process(std::vector<float>(n, 0.1f));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().display(),
              "Speech enhancer input count " + std::to_string(n) + " is not a multiple of hop size 128.");
  }
}

TEST(LowPowerEngine, ZeroWeightsGiveSilence) {
  auto engine = build(testing::zero_weights());
  ASSERT_TRUE(engine);
  for (float v : run(*engine, noise(4096, 11), 512)) ASSERT_EQ(v, 0.0f);
}

TEST(LowPowerEngine, DelayLineWeightsDelayByExactly384Samples) {
  auto engine = build(testing::delay_line_weights());
  ASSERT_TRUE(engine);
  // A negative offset: the DC bin of every window is negative and must stay so.
  auto input = noise(16 * 512, 5);
  for (float& v : input) v -= 0.3f;
  const auto output = run(*engine, input, 512);
  ASSERT_EQ(output.size(), input.size());
  // Only the round trip through the two transforms rounds.
  for (std::size_t t = 0; t < 384; ++t) ASSERT_NEAR(output[t], 0.0f, 1e-6f) << t;
  double error = 0.0;
  for (std::size_t t = 384; t < output.size(); ++t) {
    ASSERT_NEAR(output[t], input[t - 384], 1e-5f) << t;
    error = std::max(error, std::abs(double(output[t]) - input[t - 384]));
  }
  // The noise is white, so a delay one sample off would miss by the signal's own size.
  EXPECT_LT(error, 1e-5);
}

TEST(LowPowerEngine, BlockSizeDoesNotChangeTheOutput) {
  const auto w = testing::random_weights(9);
  auto a = build(w);
  auto b = build(w);
  ASSERT_TRUE(a && b);
  const auto input = noise(20 * 512, 21);
  const auto by512 = run(*a, input, 512);
  const auto by128 = run(*b, input, 128);
  // Hops of 128 must give bit-identical output to blocks of 512. The energy check below rules out
  // agreement that comes only from both outputs being all zeros.
  ASSERT_EQ(by512, by128);
  double energy = 0.0;
  for (float v : by512) {
    ASSERT_TRUE(std::isfinite(v));
    energy += double(v) * v;
  }
  EXPECT_GT(energy, 0.0);
}

TEST(LowPowerEngine, StateCarriesOverBetweenCalls) {
  auto engine = build(testing::random_weights(4));
  ASSERT_TRUE(engine);
  const std::vector<float> block(512, 0.25f);
  auto first = engine->process(block);
  auto second = engine->process(block);
  ASSERT_TRUE(first && second);
  // The same input twice gives different output only because the engine carries state from the
  // first call into the second.
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace qm_engine
