#pragma once
// The engine's logistic and SiLU approximations in their vector forms: a rational function with the
// processor's approximate reciprocal (no refinement, no division). Every layer uses these same
// helpers, so all tiers of a kernel family agree bit for bit on one processor. The 16-lane form takes
// the 8-lane reciprocal on each half.
#include <immintrin.h>

#include "qm-engine/high_quality/intrinsic_warnings.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {

QM_TARGET_AVX2 inline __m256 rational_sigmoid8(__m256 x) {
  const __m256 q = _mm256_mul_ps(x, x);
  const __m256 p = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(0.0095098503f), q, _mm256_set1_ps(6.0245223f)), q,
                                   _mm256_set1_ps(238.132f));
  const __m256 d = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(0.74287558f), q, _mm256_set1_ps(103.342f)), q,
                                   _mm256_set1_ps(952.724f));
  const __m256 r = _mm256_rcp_ps(d);
  __m256 s = _mm256_fmadd_ps(_mm256_mul_ps(x, p), r, _mm256_set1_ps(0.5f));
  s = _mm256_min_ps(_mm256_set1_ps(1.0f), s);
  s = _mm256_max_ps(_mm256_setzero_ps(), s);
  return s;
}

QM_TARGET_AVX2 inline __m256 silu_approx8(__m256 x) { return _mm256_mul_ps(x, rational_sigmoid8(x)); }

QM_TARGET_AVX512 inline __m512 rcp_by_halves(__m512 d) {
  const __m256 lo = _mm256_rcp_ps(_mm512_castps512_ps256(d));
  const __m256 hi = _mm256_rcp_ps(_mm512_castps512_ps256(_mm512_shuffle_f32x4(d, d, 0xEE)));
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}

QM_TARGET_AVX512 inline __m512 rational_sigmoid16(__m512 x) {
  const __m512 q = _mm512_mul_ps(x, x);
  const __m512 p = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(0.0095098503f), q, _mm512_set1_ps(6.0245223f)), q,
                                   _mm512_set1_ps(238.132f));
  const __m512 d = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(0.74287558f), q, _mm512_set1_ps(103.342f)), q,
                                   _mm512_set1_ps(952.724f));
  const __m512 r = rcp_by_halves(d);
  __m512 s = _mm512_fmadd_ps(_mm512_mul_ps(x, p), r, _mm512_set1_ps(0.5f));
  s = _mm512_min_ps(_mm512_set1_ps(1.0f), s);
  s = _mm512_max_ps(_mm512_setzero_ps(), s);
  return s;
}

QM_TARGET_AVX512 inline __m512 silu_approx16(__m512 x) { return _mm512_mul_ps(x, rational_sigmoid16(x)); }

// Scalar forms (one lane of the 8-lane code).
float rational_sigmoid(float x);
float silu_approx(float x);

}  // namespace qm_engine::native
