#pragma once
// Runs recorded audio through the processing pipeline exactly as the processing thread does: 48 kHz
// mono in 10 ms chunks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qm-core/engine.hpp"
#include "qm-core/wav/wav_io.hpp"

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
  qm_wav::Audio audio;  // at 48 kHz
  ChunkTimes times;
  std::string report;  // the pipeline's last level report, if any
};

// Converts any input to the session's 48 kHz mono stream, ceil(n × 48000 ÷ rate) samples for n input
// samples: silence after the end releases what the resampler holds back.
qm_wav::Audio to_session_rate(const qm_wav::Audio& input);

// Feeds the 48 kHz stream through a pipeline around the engine (none: pass-through) in 10 ms chunks,
// then silence until the output is `delay` samples longer than the input (none for an empty input), so
// that it covers the whole input: the pipeline holds back what does not fill an engine block, and the
// engine's own output lags its input by `delay`.
Enhanced enhance(const qm_wav::Audio& session_audio, std::unique_ptr<qm_core::Engine> engine, std::size_t delay = 0);

}  // namespace qm_tools
