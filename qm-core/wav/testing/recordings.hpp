#pragma once
// The shared test recordings (the "audio" folder of the shared test data), for tests and benchmarks.
// QM_SHARED_DIR comes from their build rules.
#include <string>
#include <string_view>
#include <vector>

#include "qm-core/wav/wav_io.hpp"

namespace qm_wav::testing {

// Where the shared recording `name` is.
inline std::string shared_recording(std::string_view name) {
  return std::string(QM_SHARED_DIR) + "/audio/" + std::string(name);
}

// The samples of a mono recording; empty when the file is missing or unreadable.
inline std::vector<float> read_speech(const std::string& path) {
  auto audio = read_audio(path);
  return audio ? std::move(audio->samples) : std::vector<float>{};
}

}  // namespace qm_wav::testing
