#pragma once
// What the low-power engine's comparisons with the ONNX Runtime reference need: where this build's
// runtime and converted weights are, and the SNR of one signal against another.
#include <span>

namespace qm_engine::testing {

// The ONNX Runtime library and the converted weights this build uses.
inline constexpr const char* kOrtLibrary = QM_ORT_LIBRARY;
inline constexpr const char* kConvertedDtln = QM_DTLN_BIN;

// Signal-to-noise ratio in dB of `actual` against `expected` (the difference counts as noise).
double snr_db(std::span<const float> expected, std::span<const float> actual);

}  // namespace qm_engine::testing
