#include "qm-engine/high_quality/stft.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "qm-engine/high_quality/fast_power.hpp"
#include "qm-engine/high_quality/fft.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

// A spectrum of bins 0..512, padded to whole vectors.
struct alignas(64) SpectrumTemp {
  float re[520];
  float im[520];
};

// |x|^2 of 8 bins, formed as im * im rounded, then re * re added by a fused multiply-add.
QM_TARGET_AVX2 inline __m256 power8(__m256 re, __m256 im) { return _mm256_fmadd_ps(re, re, _mm256_mul_ps(im, im)); }

}  // namespace

QM_TARGET_AVX2 float fast_pow(float p, float a) {
  return _mm256_cvtss_f32(fast_pow8(_mm256_set1_ps(p), _mm256_set1_ps(a)));
}

void stft_init(FeMediumState& state) {
  float* w = state.analysis_window;
  for (int n = 0; n < kStftFrame; ++n) {
    const double angle = (static_cast<double>(n) * 6.283185307179586) * 0.0009765625;
    w[n] = static_cast<float>(std::fma(std::cos(angle), -0.5, 0.5));
  }
  // Sum of the squared windows overlapping each sample, largest index first; positive everywhere
  // with a hop of 320.
  for (int n = 0; n < kStftFrame; ++n) {
    float sum = 0.0f;
    for (int m = 3; m >= -3; --m) {
      const int i = n + kStftHop * m;
      if (i >= 0 && i < kStftFrame) sum = std::fma(w[i], w[i], sum);
    }
    // The factor 1/1024 undoes the unnormalised inverse transform.
    state.synthesis_window[n] = (w[n] / sum) * 0.0009765625f;
  }
  std::memset(state.history, 0, sizeof state.history);
  std::memset(state.overlap_tail, 0, sizeof state.overlap_tail);
}

QM_TARGET_AVX2 void stft_frame_input(FeMediumState& state, const float* input) {
  float* frame = state.frame_buffer;
  std::memcpy(frame, state.history, sizeof(float) * kStftHistory);
  std::memcpy(frame + kStftHistory, input, sizeof(float) * kStftHop);
  std::memcpy(state.history, frame + kStftHop, sizeof(float) * kStftHistory);
  for (int n = 0; n < kStftFrame; n += 8) {
    _mm256_storeu_ps(frame + n, _mm256_mul_ps(_mm256_loadu_ps(frame + n), _mm256_loadu_ps(state.analysis_window + n)));
  }
}

QM_TARGET_AVX2 void stft_analyze(FeMediumState& state, const float* input) {
  stft_frame_input(state, input);
  SpectrumTemp x;
  rfft_forward(state.frame_buffer, x.re, x.im);
  const __m256 floor = _mm256_set1_ps(1e-10f);
  const __m256 exponent = _mm256_set1_ps(kAnalysisExponent);
  for (int k = 0; k < kStftBins; k += 8) {
    const __m256 re = _mm256_load_ps(x.re + k);
    const __m256 im = _mm256_load_ps(x.im + k);
    // max(NaN, floor) is the floor.
    const __m256 g = fast_pow8(_mm256_max_ps(power8(re, im), floor), exponent);
    _mm256_storeu_ps(state.spectrum_re + k, _mm256_mul_ps(g, re));
    _mm256_storeu_ps(state.spectrum_im + k, _mm256_mul_ps(g, im));
  }
}

QM_TARGET_AVX2 void stft_overlap_add(FeMediumState& state, float* output) {
  float* frame = state.frame_buffer;
  const float* ws = state.synthesis_window;
  for (int n = 0; n < kStftHistory; n += 8) {
    _mm256_storeu_ps(frame + n, _mm256_fmadd_ps(_mm256_loadu_ps(frame + n), _mm256_loadu_ps(ws + n),
                                                _mm256_loadu_ps(state.overlap_tail + n)));
  }
  for (int n = kStftHistory; n < kStftFrame; n += 8) {
    _mm256_storeu_ps(frame + n, _mm256_mul_ps(_mm256_loadu_ps(frame + n), _mm256_loadu_ps(ws + n)));
  }
  std::memcpy(output, frame, sizeof(float) * kStftHop);
  std::memcpy(state.overlap_tail, frame + kStftHop, sizeof(float) * kStftHistory);
}

QM_TARGET_AVX2 void stft_synthesize(FeMediumState& state, float* output) {
  SpectrumTemp z;
  const __m256 floor = _mm256_set1_ps(1e-20f);
  const __m256 exponent = _mm256_set1_ps(kSynthesisExponent);
  for (int k = 0; k < kStftBins; k += 8) {
    const __m256 re = _mm256_loadu_ps(state.masked_re + k);
    const __m256 im = _mm256_loadu_ps(state.masked_im + k);
    const __m256 p = power8(re, im);
    const __m256 g = fast_pow8(_mm256_max_ps(p, floor), exponent);
    // Bins below the floor, and bins that are not a number, contribute nothing: the product itself
    // is cleared, since a NaN bin times a zero gain would still be NaN.
    const __m256 keep = _mm256_cmp_ps(p, floor, _CMP_GE_OQ);
    _mm256_store_ps(z.re + k, _mm256_and_ps(keep, _mm256_mul_ps(re, g)));
    _mm256_store_ps(z.im + k, _mm256_and_ps(keep, _mm256_mul_ps(im, g)));
  }
  z.re[kStftBins] = 0.0f;
  z.im[kStftBins] = 0.0f;
  rfft_inverse(z.re, z.im, state.frame_buffer);
  stft_overlap_add(state, output);
}

}  // namespace qm_engine::native
