#pragma once
// Reading the shared test recordings.
#include <vector>

#include "tools/wav_io.hpp"

namespace qm_engine::native::testing_support {

// The samples of a mono recording; empty when the file is missing or unreadable.
inline std::vector<float> read_speech(const char* path) {
  auto audio = qm_tools::read_audio(path);
  return audio ? std::move(audio->samples) : std::vector<float>{};
}

}  // namespace qm_engine::native::testing_support
