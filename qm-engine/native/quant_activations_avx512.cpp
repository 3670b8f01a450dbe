// The 16-lane forms of the activation quantisers (AVX-512 F/BW/VL), chosen by the tier's flag.
#include <immintrin.h>

#include "qm-engine/native/activation.hpp"
#include "qm-engine/native/quant_coding.hpp"
#include "qm-engine/native/target.hpp"

namespace qm_engine::native {

QM_TARGET_AVX512 void quantize_range16(const float* x, std::int32_t n, float* lo_out, float* hi_out) {
  __m512 lo = _mm512_setzero_ps();
  __m512 hi = _mm512_setzero_ps();
  std::int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    lo = _mm512_min_ps(v, lo);
    hi = _mm512_max_ps(v, hi);
  }
  if (i < n) {
    // Lanes past the end read as 0, which the range holds anyway.
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
    lo = _mm512_min_ps(v, lo);
    hi = _mm512_max_ps(v, hi);
  }
  *lo_out = _mm512_reduce_min_ps(lo);
  *hi_out = _mm512_reduce_max_ps(hi);
}

namespace {

// Fused x * inv + offset, limited to [-128, 127] in float (NaN becomes -128), nearest-even, floored
// at -127.
QM_TARGET_AVX512 inline __m512i codes16(__m512 x, __m512 inv, __m512 off) {
  __m512 v = _mm512_max_ps(_mm512_fmadd_ps(x, inv, off), _mm512_set1_ps(-128.0f));
  v = _mm512_min_ps(v, _mm512_set1_ps(127.0f));
  return _mm512_max_epi32(_mm512_cvtps_epi32(v), _mm512_set1_epi32(-127));
}

}  // namespace

QM_TARGET_AVX512 void quantize_store16(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  const __m512 inv = _mm512_set1_ps(c.inv);
  const __m512 off = _mm512_set1_ps(c.offset);
  std::int32_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi32_epi8(codes16(_mm512_loadu_ps(x + i), inv, off)));
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_cvtepi32_storeu_epi8(out + i, m, codes16(_mm512_maskz_loadu_ps(m, x + i), inv, off));
  }
}

}  // namespace qm_engine::native
