#pragma once
// Reading and writing WAV files for the offline tools (libsndfile).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_tools {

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
// Writes mono 32-bit float WAV. The file appears whole under its name or not at all: it is written
// under a temporary name in the same folder and renamed at the end; a failed write leaves nothing.
qm_core::Status write_wav(const std::string& path, const Audio& audio);

}  // namespace qm_tools
