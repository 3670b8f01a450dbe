/*
 * Encodes the audio to WAV bytes first, then hands them whole to `replace_file`. Errors from
 * either step become failures.
 */
#include "tools/wav_write.hpp"

#include <fmt/format.h>

#include "qm-core/file_write.hpp"

namespace qm_tools {

qm_core::Status write_wav(const std::string& path, const qm_wav::Audio& audio) {
  auto bytes = qm_wav::encode_wav(audio);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = qm_app::replace_file(path, *bytes); !written)
    return qm_core::fail(fmt::format("cannot write '{}': {}", path, written.error()));
  return {};
}

}  // namespace qm_tools
