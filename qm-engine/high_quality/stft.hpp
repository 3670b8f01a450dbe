#pragma once
// The engine's short-time Fourier transform: frames of 1024 samples advancing by 320, a periodic
// Hann analysis window, a power-law compressed spectrum (|X|^0.3 with the phase kept) and the exact
// inverse law with windowed overlap-add in synthesis. Analysis followed by synthesis delays the
// signal by 704 samples.
//
// The transforms run through the chosen tier's FFT pair; stft_init needs the FFT tables built.
#include "qm-engine/high_quality/state.hpp"

namespace qm_engine::native {

inline constexpr int kStftHop = 320;
inline constexpr int kStftFrame = 1024;
inline constexpr int kStftHistory = kStftFrame - kStftHop;  // 704
inline constexpr int kStftBins = 512;                      // bins 0..511; the Nyquist bin is dropped

// Exponents of the two laws: p^-0.35 scales X to |X|^0.3, p^(7/6) scales Y back to |Y|^(10/3).
inline constexpr float kAnalysisExponent = -0.35f;
inline constexpr float kSynthesisExponent = 7.0f / 6.0f;

// Builds both windows and clears history and overlap_tail.
void stft_init(FeMediumState& state);

// 320 new samples in; writes spectrum_re/spectrum_im, advances history, overwrites frame_buffer.
void stft_analyze(FeMediumState& state, const float* input);

// Reads masked_re/masked_im; writes 320 samples out, advances overlap_tail, overwrites frame_buffer.
void stft_synthesize(FeMediumState& state, float* output);

// The framing and the overlap-add on their own (the uncompressed path of the two calls above).
// stft_frame_input: frame_buffer <- windowed [history, input]; history advanced.
void stft_frame_input(FeMediumState& state, const float* input);
// stft_overlap_add: frame_buffer (an unnormalised inverse transform) windowed and added to
// overlap_tail; 320 samples out; overlap_tail advanced.
void stft_overlap_add(FeMediumState& state, float* output);

}  // namespace qm_engine::native
