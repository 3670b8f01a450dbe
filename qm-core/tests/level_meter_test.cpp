/*
 * Tests how LevelMeter turns per-stage sample runs into a report. The first stage alone decides
 * whether a frame counts as speech. Each report prints the level of every stage over the speech
 * frames and then starts a new period.
 */
#include "qm-core/level_meter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm_core {
namespace {

const std::vector<float> loud(100, 0.5f);
const std::vector<float> quiet(100, 0.001f);
const std::vector<float> empty;

// Two of three frames are speech: 66.7% rounds down to 66. The report resets the count, so the
// second period has 3 of 4 frames, which gives 75%. 0.5 is 20 * log10(0.5) = -6.0 dBFS.
TEST(LevelMeter, SpeechPercentRoundsDown) {
  LevelMeter m({"input"});
  m.add_frame({loud});
  m.add_frame({loud});
  m.add_frame({quiet});
  EXPECT_EQ(m.report(), "speech 66% | input -6.0 dBFS (peak -6.0)");
  m.add_frame({loud});
  m.add_frame({loud});
  m.add_frame({loud});
  m.add_frame({quiet});
  EXPECT_EQ(m.report(), "speech 75% | input -6.0 dBFS (peak -6.0)");
}

TEST(LevelMeter, NoSpeechGivesNoStageParts) {
  LevelMeter m({"input", "gate"});
  // quiet is 0.001, about -60 dBFS, which the meter does not count as speech.
  m.add_frame({quiet, loud});  // a quiet first stage counts nothing, however loud the rest
  m.add_frame({empty, loud});  // an empty first run is a frame but never speech
  EXPECT_EQ(m.report(), "speech 0%");
  EXPECT_EQ(m.report(), "speech 0%");  // no frames at all
}

TEST(LevelMeter, SilentStagePrintsMinus200AndReportStartsANewPeriod) {
  LevelMeter m({"input", "gate"});
  const std::vector<float> silence(100, 0.0f);
  std::vector<float> peaky(100, 0.1f);
  peaky[3] = -1.0f;
  m.add_frame({peaky, silence});
  // The mean power is (99 * 0.01 + 1) / 100 = 0.0199, and 10 * log10(0.0199) = -17.0. The peak of
  // magnitude 1.0 is 0.0 dBFS.
  EXPECT_EQ(m.report(), "speech 100% | input -17.0 dBFS (peak 0.0) | gate -200.0 dBFS (peak -200.0)");
  m.add_frame({quiet, quiet});
  EXPECT_EQ(m.report(), "speech 0%");
}

TEST(LevelMeterDeathTest, RunCountMustMatchStages) {
  LevelMeter m({"a", "b"});
  // A frame must supply one run per stage. A mismatch is fatal with this message.
  EXPECT_DEATH(m.add_frame({loud}), "One frame per stage");
}

}  // namespace
}  // namespace qm_core
