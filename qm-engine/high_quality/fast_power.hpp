#pragma once
// The power law of the compressed spectrum, p^a for positive normal p, from a base-2 logarithm and
// exponential polynomial instead of library calls.
//
// The logarithm polynomial is exact at the powers of two and gives 1.0545 (not 1) at the top of each
// octave, so the approximate log2 rises about 0.055 too much across an octave; the exponential is
// the Taylor series of 2^r to the fourth power. Both directions of the law use the same polynomial.
#include <immintrin.h>

#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {

QM_TARGET_AVX2 inline __m256 fast_pow8(__m256 p, __m256 a) {
  // log2 p = E + log2 m with 1 <= m < 2.
  const __m256i bits = _mm256_castps_si256(p);
  const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127)));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F800000)));
  const __m256 t = _mm256_add_ps(m, _mm256_set1_ps(-1.0f));
  __m256 q = _mm256_set1_ps(0.05500914f);
  q = _mm256_fmadd_ps(t, q, _mm256_set1_ps(-0.20652258f));
  q = _mm256_fmadd_ps(t, q, _mm256_set1_ps(0.4791764f));
  q = _mm256_fmadd_ps(t, q, _mm256_set1_ps(-0.7156752f));
  q = _mm256_fmadd_ps(t, q, _mm256_set1_ps(1.442568f));
  const __m256 log2p = _mm256_add_ps(_mm256_mul_ps(t, q), e);

  // 2^y = 2^f * 2^r with f = floor(y); the clamp keeps 2^f a normal number.
  __m256 y = _mm256_mul_ps(log2p, a);
  y = _mm256_max_ps(y, _mm256_set1_ps(-126.0f));
  y = _mm256_min_ps(y, _mm256_set1_ps(127.0f));
  const __m256 f = _mm256_floor_ps(y);
  const __m256 r = _mm256_sub_ps(y, f);
  __m256 s = _mm256_set1_ps(0.009618f);
  s = _mm256_fmadd_ps(r, s, _mm256_set1_ps(0.0555041f));
  s = _mm256_fmadd_ps(r, s, _mm256_set1_ps(0.2402265f));
  s = _mm256_fmadd_ps(r, s, _mm256_set1_ps(0.6931472f));
  s = _mm256_fmadd_ps(r, s, _mm256_set1_ps(1.0f));
  const __m256 scale = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(f), 23), _mm256_set1_epi32(1065353216)));
  return _mm256_mul_ps(s, scale);
}

// One lane of fast_pow8.
float fast_pow(float p, float a);

}  // namespace qm_engine::native
