#pragma once
// The stores that close a block of the int8 matrix kernels. Every kernel skeleton (one per
// instruction set) ends each column's depth loop by handing that column's exact 32-bit sums for 8
// rows (store) or 16 rows (store16) to one of these; the float forms run the same operations on both
// widths, so every tier of a family gives the same bits.
//
//   kSingleVectors  remainder columns after the 12- and 8-column blocks are taken one at a time
//                   (qgemm_i32) instead of stopping the process through tile_abort.
//
// Kernel-internal: include after the file's target opening (target.hpp); the anonymous namespace gives
// each kernel file its own copy, compiled for that file's instruction set.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

inline std::ptrdiff_t element_at(std::int32_t col, std::int32_t ld, std::int32_t row0) {
  return static_cast<std::ptrdiff_t>(col) * ld + row0;
}

// qgemm_i32: the sums themselves, C[col * ldc + row].
struct StoreSums {
  static constexpr bool kSingleVectors = true;
  std::int32_t* c;
  std::int32_t ldc;

  QM_TARGET_AVX2 void store(std::int32_t col, std::int32_t row0, __m256i sums) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + element_at(col, ldc, row0)), sums);
  }
  QM_TARGET_AVX512 void store16(std::int32_t col, std::int32_t row0, __m512i sums) const {
    _mm512_storeu_si512(c + element_at(col, ldc, row0), sums);
  }
};

// The dequantised value of 8 or 16 sums: fma(float(sum), scale, offset), or float(sum) * scale when
// there is no offset.
struct Dequantise {
  const float* scale;
  const float* offset;  // may be null

  QM_TARGET_AVX2 __m256 at8(std::int32_t row0, __m256i sums) const {
    const __m256 v = _mm256_cvtepi32_ps(sums);
    const __m256 s = _mm256_loadu_ps(scale + row0);
    return offset ? _mm256_fmadd_ps(v, s, _mm256_loadu_ps(offset + row0)) : _mm256_mul_ps(v, s);
  }
  QM_TARGET_AVX512 __m512 at16(std::int32_t row0, __m512i sums) const {
    const __m512 v = _mm512_cvtepi32_ps(sums);
    const __m512 s = _mm512_loadu_ps(scale + row0);
    return offset ? _mm512_fmadd_ps(v, s, _mm512_loadu_ps(offset + row0)) : _mm512_mul_ps(v, s);
  }
};

// qgemm_f32: out[col * ldc + row] = f(dequantised sum), f = identity or silu_approx.
struct StoreFloat {
  static constexpr bool kSingleVectors = false;
  Dequantise dq;
  float* out;
  std::int32_t ldc;
  bool silu;

  QM_TARGET_AVX2 void store(std::int32_t col, std::int32_t row0, __m256i sums) const {
    __m256 y = dq.at8(row0, sums);
    if (silu) y = silu_approx<F32x8>(y);
    _mm256_storeu_ps(out + element_at(col, ldc, row0), y);
  }
  // A template, so that only the files built for AVX-512 instantiate the 16-lane SiLU.
  template <int = 0>
  QM_TARGET_AVX512 void store16(std::int32_t col, std::int32_t row0, __m512i sums) const {
    __m512 y = dq.at16(row0, sums);
    if (silu) y = silu_approx<F32x16>(y);
    _mm512_storeu_ps(out + element_at(col, ldc, row0), y);
  }
};

// qgemm_f32_add: out[col * ldo + row] += dequantised sum.
struct AddFloat {
  static constexpr bool kSingleVectors = false;
  Dequantise dq;
  float* out;
  std::int32_t ldo;

  QM_TARGET_AVX2 void store(std::int32_t col, std::int32_t row0, __m256i sums) const {
    float* p = out + element_at(col, ldo, row0);
    _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), dq.at8(row0, sums)));
  }
  QM_TARGET_AVX512 void store16(std::int32_t col, std::int32_t row0, __m512i sums) const {
    float* p = out + element_at(col, ldo, row0);
    _mm512_storeu_ps(p, _mm512_add_ps(_mm512_loadu_ps(p), dq.at16(row0, sums)));
  }
};

// qgemm_f32_absmax: y[col * ldy + row] = dequantised sum, and the largest magnitude written. A NaN
// never enters the maximum (vmaxps returns its second operand when either is NaN), so the result
// does not depend on the order in which a tier visits the values.
struct StoreFloatAbsmax {
  static constexpr bool kSingleVectors = false;
  Dequantise dq;
  float* y;
  std::int32_t ldy;
  __m256 largest;

  QM_TARGET_AVX2 void take(__m256 v) {
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    largest = _mm256_max_ps(magnitude, largest);
  }
  QM_TARGET_AVX2 void store(std::int32_t col, std::int32_t row0, __m256i sums) {
    const __m256 v = dq.at8(row0, sums);
    _mm256_storeu_ps(y + element_at(col, ldy, row0), v);
    take(v);
  }
  QM_TARGET_AVX512 void store16(std::int32_t col, std::int32_t row0, __m512i sums) {
    const __m512 v = dq.at16(row0, sums);
    _mm512_storeu_ps(y + element_at(col, ldy, row0), v);
    take(_mm512_castps512_ps256(v));
    take(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  }
  QM_TARGET_AVX2 float result() const {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, largest);
    float m = 0.0f;
    for (float v : lanes) m = v > m ? v : m;
    return m;
  }
};

// Loads 4 bytes at p as one 32-bit value.
inline std::int32_t load4(const void* p) {
  std::int32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace
}  // namespace qm_engine::native
