#pragma once
// Writing the offline tools' WAV files.
#include <string>

#include "qm-core/result.hpp"
#include "qm-core/wav/wav_io.hpp"

namespace qm_tools {

// Writes mono 32-bit float WAV. The file appears whole under its name or not at all: it is written
// under a temporary name in the same folder and renamed at the end; a failed write leaves nothing.
qm_core::Status write_wav(const std::string& path, const qm_wav::Audio& audio);

}  // namespace qm_tools
