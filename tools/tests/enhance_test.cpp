/*
 * Tests for the tool-side pipeline: that `to_session_rate` and `enhance` with no engine match a
 * reference 16 to 48 kHz resampler sample for sample, that session-rate lengths cover the input,
 * that an engine's lag is flushed out by trailing silence, and that `write_wav` fails without
 * leaving files. `LaggingEngine` stands in for a streaming model by delaying its input a fixed
 * number of samples, and `rms` compares levels before and after.
 */
#include "tools/enhance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "qm-core/resampler.hpp"
#include "qm-core/testing/test_folder.hpp"
#include "tools/wav_write.hpp"

namespace qm_tools {
namespace {

TEST(Enhance, OffPipelineReturnsTheResampledInputBitExactly) {
  const std::string sample = std::string(QM_SHARED_DIR) + "/audio/p232_013_noisy.wav";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "sample audio not found at " << sample;
  const auto input = qm_wav::read_audio(sample);
  ASSERT_TRUE(input.has_value()) << input.error();
  ASSERT_EQ(input->rate, 16000);

  const auto session = to_session_rate(*input);
  const auto result = enhance(session, nullptr);
  qm_core::Resampler reference(16000, 48000);
  const auto resampled = reference.process(input->samples);
  ASSERT_EQ(result.audio.samples.size(), 3 * input->samples.size());
  // What the resampler held back comes after, from the silence that follows the end.
  ASSERT_EQ(resampled.size(), result.audio.samples.size() - 2);
  EXPECT_TRUE(std::equal(resampled.begin(), resampled.end(), result.audio.samples.begin()));
  // The chunk count is the session length divided by `kChunk`, rounded up, so a partial last chunk
  // still counts as one.
  EXPECT_EQ(result.times.chunks, (session.samples.size() + kChunk - 1) / kChunk);

  // And through a file: 32-bit float WAV keeps every bit.
  qm_core::testing::TestFolder folder;
  const auto path = folder / "enhanced.wav";
  ASSERT_TRUE(write_wav(path.string(), result.audio).has_value());
  const auto back = qm_wav::read_audio(path.string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rate, 48000);
  EXPECT_EQ(back->samples, result.audio.samples);
}

TEST(Enhance, SessionRateLengthCoversTheInput) {
  struct Case {
    double rate;
    std::size_t n;
    std::size_t expected;
  };
  // Lengths are rounded up, never down: 44100 Hz with 1 sample is 48000 / 44100 = 1.09, giving 2.
  // 96000 Hz with 1001 samples is 500.5, giving 501. 8000 Hz with 7 samples is exactly 42.
  for (const Case& c : {Case{16000, 1000, 3000}, Case{44100, 441, 480}, Case{44100, 1, 2}, Case{8000, 7, 42},
                        Case{96000, 1001, 501}, Case{48000, 5, 5}, Case{16000, 0, 0}}) {
    const qm_wav::Audio in{c.rate, std::vector<float>(c.n, 0.25f)};
    const qm_wav::Audio out = to_session_rate(in);
    EXPECT_EQ(out.rate, kSessionRate);
    EXPECT_EQ(out.samples.size(), c.expected) << c.rate << " Hz, " << c.n << " samples";
  }
}

// An engine at 48 kHz whose output is its input `lag` samples later, as a streaming model's is.
class LaggingEngine final : public qm_core::Engine {
 public:
  // The delay line starts with `lag` zeros, so the first `lag` outputs are silence.
  explicit LaggingEngine(std::size_t lag) : line_(lag, 0.0f) {}
  qm_core::EngineInfo info() const override { return {48000, 320, 1280}; }
  // Each sample goes in at the back before one comes off the front, so the output is always as
  // long as the input and late by exactly `lag`.
  std::expected<std::vector<float>, qm_core::EngineError> process(std::span<const float> in) override {
    std::vector<float> out;
    for (float x : in) {
      line_.push_back(x);
      out.push_back(line_.front());
      line_.pop_front();
    }
    return out;
  }

 private:
  std::deque<float> line_;
};

// Sums in double and returns 0 for an empty span rather than dividing by zero.
double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / double(x.size()));
}

TEST(Enhance, SilenceAfterTheEndBringsOutTheLastBlockAndTheEngineLag) {
  const std::size_t lag = 700;
  // Two whole blocks and a part, and less than one block.
  for (std::size_t n : {3000u, 1000u}) {
    qm_wav::Audio in{kSessionRate, std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) in.samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000));
    const auto result = enhance(in, std::make_unique<LaggingEngine>(lag), lag);
    // The expected length is n + lag: the lag is added to the output, not trimmed from it.
    ASSERT_EQ(result.audio.samples.size(), n + lag) << n;
    // The last 10 ms of the input come out at the very end, at the level they went in.
    const auto last = std::span(result.audio.samples).last(480);
    EXPECT_NEAR(rms(last), rms(std::span(in.samples).last(480)), 0.05) << n;
    EXPECT_GT(result.times.chunks, (n + kChunk - 1) / kChunk) << "silence was fed after the input";
  }
  // Empty input gives empty output, with no lag padding.
  EXPECT_TRUE(enhance(qm_wav::Audio{kSessionRate, {}}, std::make_unique<LaggingEngine>(lag), lag).audio.samples.empty());
}

TEST(Enhance, WriteIntoAMissingFolderFailsAndLeavesNothing) {
  qm_core::testing::TestFolder folder;
  const auto written = write_wav((folder / "missing" / "out.wav").string(), qm_wav::Audio{48000, std::vector<float>(10)});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("cannot write '")) << written.error();
  // An empty folder shows that no temporary or partial file was left behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace qm_tools
