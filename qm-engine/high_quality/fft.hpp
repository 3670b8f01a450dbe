#pragma once
// The 1024-point real FFT of the spectral transform: a 512-point complex Stockham transform (four
// radix-4 stages and one radix-2 stage) with a split step, in an AVX2+FMA and an AVX-512 variant of
// the same arithmetic (bit for bit); each tier's record names the pair it runs.
//
// Spectra are two arrays of 513 floats (real and imaginary parts of bins 0..512); time signals are
// 1024 floats. Neither direction scales: rfft_inverse(rfft_forward(x)) = 1024 * x.
#include <cstdint>

namespace qm_engine::native {

inline constexpr int kFftSize = 1024;
inline constexpr int kFftBins = 513;      // bins 0..512
inline constexpr int kComplexSize = 512;  // the inner complex transform

using RfftForwardFn = void (*)(const float* time, float* re, float* im);
using RfftInverseFn = void (*)(const float* re, const float* im, float* time);

// Twiddle tables, process-wide, built once by fft_tables_init. The radix-4 tables hold one section
// per sub-transform size N' = 4, 16, 64, 256 starting at entry 0, 3, 15, 63; the section of N'
// holds 3 * N'/4 entries, entry start + (j - 1) * N'/4 + u being e^(-2 pi i j u / N').
struct FftTables {
  alignas(64) float radix4_cos[256];  // 255 used
  alignas(64) float radix4_sin[256];
  std::int32_t stage_start[4];        // 0, 3, 15, 63: the section read by stage 0..3
  alignas(64) float w512_cos[256];    // e^(-2 pi i u / 512), u = 0..255
  alignas(64) float w512_sin[256];
  alignas(64) float w1024_cos[512];   // e^(-2 pi i k / 1024), k = 0..511
  alignas(64) float w1024_sin[512];
};

extern FftTables FFT_TABLES;
extern std::uint8_t FFT_TABLES_BUILT;

// Builds the tables; returns at once when they exist.
void fft_tables_init();

// True when the tier the feature bits (probe_cpu_features) allow uses the AVX-512 pair.
bool fft_uses_avx512(std::uint32_t feature_bits);

// The pair of the chosen tier's record (tier 120's before a tier is chosen); the tables must exist.
void rfft_forward(const float* time, float* re, float* im);
void rfft_inverse(const float* re, const float* im, float* time);

// The variants themselves (they need the tables). Each keeps its ping-pong scratch per thread.
void rfft_forward_avx2(const float* time, float* re, float* im);
void rfft_inverse_avx2(const float* re, const float* im, float* time);
void rfft_forward_avx512(const float* time, float* re, float* im);
void rfft_inverse_avx512(const float* re, const float* im, float* time);

}  // namespace qm_engine::native
