#pragma once
// The engine's tanh approximation in its vector forms, the sibling of rational_sigmoid8
// (activation.hpp): the same rational function shape with the processor's approximate reciprocal,
// no refinement and no division, then clamped to [-1, 1]. The sigmoid's coefficients are these scaled
// by powers of two, so rational_sigmoid(x) = 0.5 + 0.5 * rational_tanh(x / 2) before rounding.
#include <immintrin.h>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {

QM_TARGET_AVX2 inline __m256 rational_tanh8(__m256 x) {
  const __m256 q = _mm256_mul_ps(x, x);
  const __m256 p = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(0.60863042f), q, _mm256_set1_ps(96.392357f)), q,
                                   _mm256_set1_ps(952.528f));
  const __m256 d = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(11.886009f), q, _mm256_set1_ps(413.368f)), q,
                                   _mm256_set1_ps(952.724f));
  __m256 t = _mm256_mul_ps(_mm256_rcp_ps(d), _mm256_mul_ps(x, p));
  t = _mm256_min_ps(_mm256_set1_ps(1.0f), t);
  t = _mm256_max_ps(_mm256_set1_ps(-1.0f), t);
  return t;
}

QM_TARGET_AVX512 inline __m512 rational_tanh16(__m512 x) {
  const __m512 q = _mm512_mul_ps(x, x);
  const __m512 p = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(0.60863042f), q, _mm512_set1_ps(96.392357f)), q,
                                   _mm512_set1_ps(952.528f));
  const __m512 d = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(11.886009f), q, _mm512_set1_ps(413.368f)), q,
                                   _mm512_set1_ps(952.724f));
  __m512 t = _mm512_mul_ps(rcp_by_halves(d), _mm512_mul_ps(x, p));
  t = _mm512_min_ps(_mm512_set1_ps(1.0f), t);
  t = _mm512_max_ps(_mm512_set1_ps(-1.0f), t);
  return t;
}

// Scalar form (one lane of the 8-lane code).
float rational_tanh(float x);

}  // namespace qm_engine::native
