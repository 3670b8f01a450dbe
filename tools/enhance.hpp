#pragma once
// Runs recorded audio through the processing pipeline exactly as the processing thread does: 48 kHz
// mono in 10 ms chunks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qm-core/engine.hpp"
#include "tools/wav_io.hpp"

namespace qm_tools {

inline constexpr double kSessionRate = 48000.0;
inline constexpr std::size_t kChunk = 480;

struct ChunkTimes {
  double mean_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  std::size_t chunks = 0;
};

struct Enhanced {
  Audio audio;  // at 48 kHz
  ChunkTimes times;
  std::string report;  // the pipeline's last level report, if any
};

// Converts any input to the session's 48 kHz mono stream.
Audio to_session_rate(const Audio& input);

// Feeds the 48 kHz stream through a pipeline around the engine (none: pass-through) in 10 ms chunks.
Enhanced enhance(const Audio& session_audio, std::unique_ptr<qm_core::Engine> engine);

}  // namespace qm_tools
