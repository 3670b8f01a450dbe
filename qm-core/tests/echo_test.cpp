/*
 * Tests the stream aligner and the echo canceller against a fake canceller whose output is mic
 * minus reference. The tests feed sample values that encode their own positions, so the assertions
 * show exactly which reference sample was paired with each mic sample. The aligner tests show how
 * position errors are sorted into jitter, steps, takeovers and restarts. The canceller tests cover
 * pairing, stale slots, restarts, failures and meters.
 */
#include "qm-core/echo.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "qm-core/testing/fake_aec3.hpp"

namespace qm_core {
namespace {

using testing::FakeCanceller;

const Aec3Api kFake{FakeCanceller::create, FakeCanceller::process, FakeCanceller::destroy};
// create_nothing returns null, which EchoCanceller::create must report as a failure to initialize.
const Aec3Api kBroken{FakeCanceller::create_nothing, FakeCanceller::process, FakeCanceller::destroy};

// Samples whose values are their own timeline positions (scaled), so pairings can be read off.
std::vector<float> ramp(std::int64_t start, std::size_t n, float scale = 1e-6f) {
  std::vector<float> out(n);
  // Example: ramp(10, 2) gives 10e-6 and 11e-6, so a value divided by the scale recovers its
  // position.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(start + static_cast<std::int64_t>(i)) * scale;
  return out;
}

// EXPECT is used rather than ASSERT because gtest's fatal assertions can only be used in functions
// returning void.
EchoCanceller make() {
  auto echo = EchoCanceller::create(kFake);
  EXPECT_TRUE(echo.has_value());
  return std::move(*echo);
}

TEST(StreamAligner, RejectsInvalidRatesAndStaysAsItWas) {
  StreamAligner aligner;
  const std::vector<float> chunk(480, 0.1f);
  // 0.5 and 2e6 are finite and positive but still rejected, so the accepted rates have bounds as
  // well.
  for (double rate : {0.0, -48000.0, std::nan(""), double(INFINITY), 1e-300, 0.5, 2e6}) {
    auto r = aligner.align(chunk, rate, 1000);
    ASSERT_FALSE(r.has_value()) << rate;
    EXPECT_EQ(r.error().display(), "Echo cancellation received an invalid audio sample rate.");
  }
  // Still uninitialised: the next chunk is a first chunk.
  auto first = aligner.align(chunk, 48000.0, 1000);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->reset);
  EXPECT_EQ(first->start, 1000);
}

// Worked cases: an error of ±2 samples keeps the predicted start of 480. An error of 3 late or 48
// early moves the start by one sample. From 49 up to 240 late, the whole error is taken over
// without a reset. Beyond 240 either way, the aligner restarts at the given position with reset
// set.
TEST(StreamAligner, AbsorbsJitterDriftAndOffsetsAndRestartsOnJumps) {
  struct Case {
    const char* name;
    std::int64_t late;  // samples after the predicted position
    std::int64_t start;
    bool reset;
  } cases[] = {
      {"on time", 0, 480, false},          {"2 late: jitter", 2, 480, false},
      {"2 early: jitter", -2, 480, false}, {"3 late: one step", 3, 481, false},
      {"48 early: one step", -48, 479, false}, {"49 late: taken over", 49, 529, false},
      {"100 late: taken over", 100, 580, false}, {"240 late: taken over", 240, 720, false},
      {"241 late: restart", 241, 721, true},  {"241 early: restart", -241, 239, true},
  };
  for (const auto& c : cases) {
    StreamAligner aligner;
    auto first = aligner.align(std::vector<float>(480, 0.0f), 48000.0, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->reset);
    EXPECT_EQ(first->start, 0);
    auto next = aligner.align(std::vector<float>(480, 0.0f), 48000.0, 480 + c.late);
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_EQ(next->start, c.start) << c.name;
    EXPECT_EQ(next->reset, c.reset) << c.name;
  }
}

// 160 samples at 16 kHz with ratio 3 give (160 - 1) * 3 + 1 = 478 outputs. The next chunk then
// starts at 478, not 480. A new rate on the third chunk forces a reset at the captured position.
TEST(StreamAligner, ResamplesOtherRatesAndRestartsOnARateChange) {
  StreamAligner aligner;
  // The interpolating resampler stops at the first chunk's last input sample (478 outputs); the two
  // samples the timeline then runs behind the capture clock are jitter and are left alone.
  auto a = aligner.align(std::vector<float>(160, 0.5f), 16000.0, 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->samples.size(), 478u);
  auto b = aligner.align(std::vector<float>(160, 0.5f), 16000.0, 480);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->reset);
  EXPECT_EQ(b->start, 478);
  EXPECT_EQ(b->samples.size(), 480u);
  auto c = aligner.align(std::vector<float>(441, 0.5f), 44100.0, 960);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->reset);
  EXPECT_EQ(c->start, 960);
}

// Predicting kMax - 100 + 480 would overflow. The test expects the prediction to be clamped, so a
// capture at kMax still counts as continuous. A jump to kMin is far off and restarts.
TEST(StreamAligner, PositionsAtTheEndsOfTheRangeSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  StreamAligner aligner;
  auto a = aligner.align(std::vector<float>(480, 0.0f), 48000.0, kMax - 100);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->start, kMax - 100);
  auto b = aligner.align(std::vector<float>(480, 0.0f), 48000.0, kMax);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->start, kMax);
  auto c = aligner.align(std::vector<float>(480, 0.0f), 48000.0, kMin);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->reset);
  EXPECT_EQ(c->start, kMin);
}

TEST(EchoCanceller, CreationFailureIsReported) {
  auto echo = EchoCanceller::create(kBroken);
  ASSERT_FALSE(echo.has_value());
  EXPECT_EQ(echo.error(), "The echo canceller could not initialize.");
}

// Moving hands the one instance over, so alive rises by one. Only one destroy happens when both
// objects go out of scope.
TEST(EchoCanceller, ReleasingDestroysTheInstance) {
  const int before = FakeCanceller::alive;
  {
    EchoCanceller echo = make();
    EchoCanceller moved = std::move(echo);
    EXPECT_EQ(FakeCanceller::alive, before + 1);
  }
  EXPECT_EQ(FakeCanceller::alive, before);
}

// With no reference at all, the test expects 20 mic frames of 480 samples to be held back with
// empty output. The next frame turns the wait into the error below.
TEST(EchoCanceller, WaitsForTheReferenceThenReportsItStopped) {
  EchoCanceller echo = make();
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(echo.push_mic(std::vector<float>(480, 0.1f), 48000.0, 480 * k).has_value());
    auto out = echo.process();
    ASSERT_TRUE(out.has_value()) << k;
    EXPECT_TRUE(out->empty()) << k;
  }
  ASSERT_TRUE(echo.push_mic(std::vector<float>(480, 0.1f), 48000.0, 480 * 20).has_value());
  auto out = echo.process();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "Speaker reference capture stopped. Check the speaker output, then restart Quellmark.");
}

// Mic values are scaled by 2e-6 and reference values by 1e-6. Correct pairing leaves each output
// equal to the reference value at the same position, and any offset shows up as a mismatch. The
// negative origin checks that slot indexing works below zero.
TEST(EchoCanceller, PairsEachMicFrameWithTheReferenceOfTheSameMoment) {
  // Positions below zero too: slots come from non-negative remainders.
  for (std::int64_t origin : {std::int64_t{0}, std::int64_t{-96000 * 3 - 17}}) {
    EchoCanceller echo = make();
    ASSERT_TRUE(echo.push_reference(ramp(origin, 480), 48000.0, origin).has_value());
    for (int k = 0; k < 10; ++k) {
      const std::int64_t mic_at = origin + 480 * k;
      // The reference runs 10 ms ahead of the microphone.
      ASSERT_TRUE(echo.push_reference(ramp(mic_at + 480, 480), 48000.0, mic_at + 480).has_value());
      ASSERT_TRUE(echo.push_mic(ramp(mic_at, 480, 2e-6f), 48000.0, mic_at).has_value());
      auto out = echo.process();
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->size(), 480u) << k;
      const auto expected_mic = ramp(mic_at, 480, 2e-6f);
      const auto expected_ref = ramp(mic_at, 480);
      for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ((*out)[i], expected_mic[i] - expected_ref[i]) << k << " " << i;
    }
  }
}

// The two pushes lie 96000 samples apart and land in the same slots. A reader must therefore check
// which position a slot holds, not just read it.
TEST(EchoCanceller, StaleOrMissingReferenceSlotsCountAsSilence) {
  EchoCanceller echo = make();
  // Reference for [0, 480), then 2 s later for [96000, 96480): the later write takes the same slots.
  ASSERT_TRUE(echo.push_reference(std::vector<float>(480, 0.25f), 48000.0, 0).has_value());
  ASSERT_TRUE(echo.push_reference(std::vector<float>(480, 0.5f), 48000.0, 96000).has_value());
  // A mic frame at [0, 480) finds slots holding position 96000 onwards: silence.
  ASSERT_TRUE(echo.push_mic(std::vector<float>(480, 0.75f), 48000.0, 0).has_value());
  auto out = echo.process();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 480u);
  for (float v : *out) ASSERT_EQ(v, 0.75f);

  // A gap: reference written for [200000, 200240) only; a mic frame at [200000, 200480) gets it for its
  // first half and silence for the rest.
  EchoCanceller gap = make();
  ASSERT_TRUE(gap.push_reference(std::vector<float>(240, 0.25f), 48000.0, 200000).has_value());
  ASSERT_TRUE(gap.push_reference(std::vector<float>(480, 0.25f), 48000.0, 200480).has_value());
  ASSERT_TRUE(gap.push_mic(std::vector<float>(480, 0.75f), 48000.0, 200000).has_value());
  auto g = gap.process();
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->size(), 480u);
  // 0.5 is 0.75 - 0.25 where the reference exists. 0.75 is the mic alone where the slots hold no
  // reference for that position.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ((*g)[i], i < 240 ? 0.5f : 0.75f) << i;
}

// The mic was predicted at 300 but arrives at 1300. The 1000-sample jump exceeds the 240-sample
// tolerance shown above, so the stream restarts.
TEST(EchoCanceller, AMicRestartDropsWhatWasPending) {
  EchoCanceller echo = make();
  ASSERT_TRUE(echo.push_reference(std::vector<float>(4800, 0.0f), 48000.0, 0).has_value());
  ASSERT_TRUE(echo.push_mic(std::vector<float>(300, 0.1f), 48000.0, 0).has_value());
  // 1000 samples late: realigned, the 300 pending samples are never output.
  ASSERT_TRUE(echo.push_mic(std::vector<float>(480, 0.2f), 48000.0, 1300).has_value());
  auto out = echo.process();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 480u);
  for (float v : *out) ASSERT_EQ(v, 0.2f);
}

// A failed process call leaves the frame queued. The retry then outputs the ramp unchanged,
// because the reference is zero.
TEST(EchoCanceller, ACancellerFailureKeepsTheFramePending) {
  EchoCanceller echo = make();
  ASSERT_TRUE(echo.push_reference(std::vector<float>(960, 0.0f), 48000.0, 0).has_value());
  ASSERT_TRUE(echo.push_mic(ramp(0, 480), 48000.0, 0).has_value());
  FakeCanceller::fail_next = -3;
  auto failed = echo.process();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EchoError::failed(-3));
  EXPECT_EQ(failed.error().display(), "Echo cancellation failed (-3).");
  auto again = echo.process();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, ramp(0, 480));
}

TEST(EchoCanceller, MetersCountSpeechAndPlaybackFrames) {
  EchoCanceller echo = make();
  // Two frames: the first with speech and silent speakers, the second with silent mic and playback.
  std::vector<float> reference(960, 0.0f), mic(960, 0.0f);
  std::fill(reference.begin() + 480, reference.end(), 0.1f);
  std::fill(mic.begin(), mic.begin() + 480, 0.1f);
  ASSERT_TRUE(echo.push_reference(reference, 48000.0, 0).has_value());
  ASSERT_TRUE(echo.push_mic(mic, 48000.0, 0).has_value());
  auto out = echo.process();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 960u);
  // 0.1 amplitude is 20 * log10(0.1) = -20 dBFS, and silence prints -200. One of the two frames
  // has speech, which gives 50% in each section.
  EXPECT_EQ(echo.levels_report(),
            "AEC3 levels while speaking: speech 50% | mic -20.0 dBFS (peak -20.0) | output -20.0 dBFS (peak -20.0) | "
            "reference -200.0 dBFS (peak -200.0); playback: speech 50% | reference -20.0 dBFS (peak -20.0)");
  // The second report is empty because each report starts a new period.
  EXPECT_EQ(echo.levels_report(), "AEC3 levels while speaking: speech 0%; playback: speech 0%");
}

}  // namespace
}  // namespace qm_core
