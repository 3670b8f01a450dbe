#pragma once
// Reading audio files and encoding WAV (libsndfile), for the offline tools and the tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_wav {

struct Audio {
  double rate = 0;
  std::vector<float> samples;  // mono
};

// Reads any file libsndfile understands; several channels are mixed down by their mean.
qm_core::Result<Audio> read_audio(const std::string& path);

// A RIFF WAVE file whose data chunk ends before the length its header gives: libsndfile reads what is
// there without a word, so the caller can say that the recording is cut short.
struct ShortData {
  std::uint64_t announced_bytes;
  std::uint64_t present_bytes;
};
std::optional<ShortData> short_wav_data(const std::string& path);

// Mono 32-bit float WAV as bytes.
qm_core::Result<std::string> encode_wav(const Audio& audio);

}  // namespace qm_wav
