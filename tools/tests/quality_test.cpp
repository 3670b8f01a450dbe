#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "qm-engine/model_lookup.hpp"
#include "tools/quality.hpp"
#include "tools/quality_engines.hpp"
#include "tools/quality_run.hpp"

namespace qm_tools::quality {
namespace {

TEST(QualityScore, SiSdrOfAMixtureIsItsSnrWhateverTheScale) {
  // The SNR holds in the scored band: white noise has two thirds of its power above 8 kHz.
  const auto speech = pink_noise(48000, 7);
  const auto noise = white_noise(48000, 8);
  const auto speech16 = decimate_to_score_rate(speech);
  for (double snr : {0.0, 5.0, 10.0}) {
    const auto mixed16 = decimate_to_score_rate(mix_at_snr(speech, noise, snr));
    EXPECT_NEAR(si_sdr(mixed16, speech16), snr, 0.1) << snr;
    std::vector<float> louder(mixed16);
    for (float& v : louder) v *= -3.0f;  // a negative gain is still a scale
    EXPECT_NEAR(si_sdr(louder, speech16), snr, 0.1) << snr;
  }
  EXPECT_GT(si_sdr(speech, speech), 100.0);
}

TEST(QualityScore, DecimatorKeepsPhaseAndTheDelaySearchFindsTheLag) {
  // A 1 kHz tone keeps its amplitude and phase: output m lines up with input 3m.
  std::vector<float> tone(4800);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
  const auto d = decimate_to_score_rate(tone);
  ASSERT_EQ(d.size(), 1600u);
  for (std::size_t m = 200; m < 1400; ++m)
    ASSERT_NEAR(d[m], std::sin(2 * std::numbers::pi * 1000.0 * m / 16000.0), 1e-3) << m;

  // Babble-like noise delayed by 3 x 123 samples at 48 kHz is 123 samples late at 16 kHz.
  const auto source = pink_noise(96000, 3);
  std::vector<float> late(369, 0.0f);
  late.insert(late.end(), source.begin(), source.end());
  const auto ref16 = decimate_to_score_rate(source);
  const auto late16 = decimate_to_score_rate(late);
  EXPECT_EQ(find_delay(ref16, late16, 1000), 123u);
  EXPECT_GT(si_sdr(shifted(late16, 123, 30000), std::span(ref16).first(30000)), 60.0);
  EXPECT_LT(si_sdr(shifted(late16, 122, 30000), std::span(ref16).first(30000)), 10.0);
}

// The quality check on one sentence at 5 dB: off changes nothing, and each engine through the 48 kHz
// pipeline stays close to the published network run directly.
TEST(QualityCheck, EnginesThroughThePipelineMatchTheirDirectRuns) {
  auto speech = load_speech(QM_QUALITY_SPEECH_DIR, 1);
  if (!speech) GTEST_SKIP() << "no synthetic speech (espeak-ng): " << speech.error();
  auto mixtures = make_mixtures(*speech, {"white", "babble"}, {5.0});
  ASSERT_TRUE(mixtures.has_value()) << mixtures.error();
  const auto models = qm_engine::models_dir();
  const std::filesystem::path reference = std::filesystem::path(QM_SHARED_DIR) / "models";

  auto off = contender(qm_core::EngineKind::Off, models, reference);
  ASSERT_TRUE(off.has_value()) << off.error();
  auto off_result = evaluate(*off, *speech, *mixtures);
  ASSERT_TRUE(off_result.has_value()) << off_result.error();
  EXPECT_EQ(off_result->delays.pipeline_48k, 0u);
  for (const auto& row : off_result->rows) EXPECT_EQ(row.after, row.before) << row.noise;

  for (auto kind : {qm_core::EngineKind::Standard, qm_core::EngineKind::LowPower}) {
    auto c = contender(kind, models, reference);
    if (!c) {
      std::cout << "[ SKIPPED  ] engine not available: " << c.error() << "\n";
      continue;
    }
    auto result = evaluate(*c, *speech, *mixtures);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto s = summarise(*result);
    std::cout << format_table({*result});
    ASSERT_TRUE(s.mean_distance.has_value());
    // Loose bounds: a wrong delay, a broken resampler or a wrong engine costs several dB.
    EXPECT_LT(std::abs(*s.mean_distance), 1.0) << c->name;
    EXPECT_GT(*s.mean_direct_gain, 2.0) << c->name;
    EXPECT_GT(s.mean_gain, 0.0) << c->name;
  }
}

}  // namespace
}  // namespace qm_tools::quality
