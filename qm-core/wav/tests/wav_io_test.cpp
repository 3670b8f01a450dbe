/*
 * Tests the WAV reader, the encoder and the short-data check against files written into a per-test
 * folder. The fixture's save writes raw bytes and returns their path. pcm16_wav builds 16-bit PCM
 * files by hand, so the reader can be fed layouts that encode_wav never produces, such as several
 * channels.
 */
#include "qm-core/wav/wav_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qm-core/testing/test_folder.hpp"

namespace qm_wav {
namespace {

struct WavFiles : ::testing::Test {
  qm_core::testing::TestFolder folder;

  std::string save(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned. A file of the same name is overwritten.
    std::ofstream(folder / name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return (folder / name).string();
  }
};

void put_le(std::string& out, std::uint32_t value, int bytes) {
  // Low byte first: 0x11223344 with 4 bytes appends 44 33 22 11.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit PCM RIFF WAVE file with the given channels and interleaved frames.
std::string pcm16_wav(int channels, int rate, const std::vector<std::int16_t>& interleaved) {
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
  std::string out = "RIFF";
  // The RIFF size counts everything after these 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8
  // for the data header make the 36.
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  // Format tag 1 is integer PCM. Then come channels, rate, bytes per second and bytes per frame.
  put_le(out, 1, 2);
  put_le(out, static_cast<std::uint32_t>(channels), 2);
  put_le(out, static_cast<std::uint32_t>(rate), 4);
  put_le(out, static_cast<std::uint32_t>(rate * channels * 2), 4);
  put_le(out, static_cast<std::uint32_t>(channels * 2), 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  for (std::int16_t v : interleaved) put_le(out, static_cast<std::uint16_t>(v), 2);
  return out;
}

TEST_F(WavFiles, EncodedFloatWavReadsBackEveryBit) {
  for (double rate : {16000.0, 44100.0, 48000.0}) {
    Audio audio{rate, {}};
    // The 1e-7 steps push values off round fractions, so the equality below checks every bit of
    // each float.
    for (int i = 0; i < 1000; ++i) audio.samples.push_back(static_cast<float>(i % 97) / 97.0f - 0.5f + 1e-7f * float(i));
    const auto bytes = encode_wav(audio);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const auto back = read_audio(save("tone.wav", *bytes));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->rate, rate);
    EXPECT_EQ(back->samples, audio.samples) << rate;
  }
}

TEST_F(WavFiles, ChannelsAreMixedDownByTheirMean) {
  // Left 0.5 and right -0.25 (in 16-bit steps), then left and right equal.
  const auto back = read_audio(save("stereo.wav", pcm16_wav(2, 8000, {16384, -8192, 8192, 8192})));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->rate, 8000);
  ASSERT_EQ(back->samples.size(), 2u);
  // 16384/32768 = 0.5 and -8192/32768 = -0.25 average to 0.125. The second frame is 0.25 on both
  // sides.
  EXPECT_FLOAT_EQ(back->samples[0], 0.125f);
  EXPECT_FLOAT_EQ(back->samples[1], 0.25f);
}

TEST_F(WavFiles, ShortDataChunkIsFound) {
  const auto bytes = encode_wav(Audio{16000, std::vector<float>(100, 0.5f)});
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  ASSERT_EQ(bytes->size() % 4, 0u);
  EXPECT_FALSE(short_wav_data(save("whole.wav", *bytes)));
  const auto cut = short_wav_data(save("cut.wav", bytes->substr(0, bytes->size() - 40)));
  ASSERT_TRUE(cut);
  // 100 floats of 4 bytes each announce 400 bytes, and cutting 40 bytes from the end leaves 360.
  EXPECT_EQ(cut->announced_bytes, 400u);
  EXPECT_EQ(cut->present_bytes, 360u);
  // A streamed file's unknown length, and files that are not RIFF WAVE, say nothing.
  std::string streamed = bytes->substr(0, bytes->size() - 40);
  const auto data = streamed.find("data");
  ASSERT_NE(data, std::string::npos);
  // The four bytes after the data id are its length, here set to the streamed mark.
  streamed.replace(data + 4, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_FALSE(short_wav_data(save("streamed.wav", streamed)));
  // Only 4 bytes long, so the 12-byte RIFF header cannot be read.
  EXPECT_FALSE(short_wav_data(save("text.wav", "RIFF")));
  EXPECT_FALSE(short_wav_data((folder / "missing.wav").string()));
}

TEST_F(WavFiles, UnreadableFilesAreClearErrors) {
  const auto missing = read_audio("/nonexistent/x.wav");
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is matched, because libsndfile's own text follows the path.
  EXPECT_NE(missing.error().find("cannot read '/nonexistent/x.wav'"), std::string::npos) << missing.error();
  const std::string text = save("text.wav", "not audio at all");
  const auto garbage = read_audio(text);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().find("cannot read '" + text + "'"), std::string::npos) << garbage.error();
}

}  // namespace
}  // namespace qm_wav
