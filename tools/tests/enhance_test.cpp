#include "tools/enhance.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "qm-core/resampler.hpp"
#include "qm-core/testing/test_folder.hpp"

namespace qm_tools {
namespace {

TEST(Enhance, OffPipelineReturnsTheResampledInputBitExactly) {
  const std::string sample = std::string(QM_SHARED_DIR) + "/audio/p232_013_noisy.wav";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "sample audio not found at " << sample;
  const auto input = read_audio(sample);
  ASSERT_TRUE(input.has_value()) << input.error();
  ASSERT_EQ(input->rate, 16000);

  const auto session = to_session_rate(*input);
  const auto result = enhance(session, nullptr);
  qm_core::Resampler reference(16000, 48000);
  EXPECT_EQ(result.audio.samples, reference.process(input->samples));
  EXPECT_EQ(result.times.chunks, (session.samples.size() + kChunk - 1) / kChunk);

  // And through a file: 32-bit float WAV keeps every bit.
  qm_core::testing::TestFolder folder;
  const auto path = folder / "enhanced.wav";
  ASSERT_TRUE(write_wav(path.string(), result.audio).has_value());
  const auto back = read_audio(path.string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rate, 48000);
  EXPECT_EQ(back->samples, result.audio.samples);
}

TEST(Enhance, MissingFileIsAClearError) {
  const auto r = read_audio("/nonexistent/x.wav");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot read '/nonexistent/x.wav'"), std::string::npos);
}

}  // namespace
}  // namespace qm_tools
