#pragma once
// Reading and writing WAV files for the offline tools (libsndfile).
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
// Writes mono 32-bit float WAV.
qm_core::Status write_wav(const std::string& path, const Audio& audio);

}  // namespace qm_tools
