#pragma once
// Lane traits of the engine's element-wise float code: F32x8 (AVX2, FMA, F16C) and F32x16 (AVX-512).
// The arithmetic written over them (activation.hpp, rational_tanh.hpp, gru_gates.hpp, the Winograd
// passes, the activation quantisers) is a set of internal-linkage templates that a kernel file includes
// after its target pragma, as fft_stockham.hpp is. Each member carries its own target as well, so both
// widths can be named in any file; a template can only be used where the file's target covers the width.
// Internal linkage throughout, so every file has its own copy built for its own target.
//
// Every member is the one instruction (or fixed short sequence) each width has always used for that
// step, so a template performs the same operations in the same order as code written for one width.
#include <immintrin.h>

#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/intrinsic_warnings.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

// Four vectors of 32-bit values as 64 bytes in order, each saturated to [-128, 127]. The packs leave the
// vectors interleaved by 128-bit lane (dword 4l + v holds values 4l..4l+3 of vector v); the
// permutation puts them back.
QM_TARGET_AVX512 inline __m512i saturated_bytes64(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i bytes = _mm512_packs_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
}

struct F32x8 {
  static constexpr int N = 8;
  using T = __m256;
  using I = __m256i;

  QM_TARGET_AVX2 static T load(const float* p) { return _mm256_loadu_ps(p); }
  QM_TARGET_AVX2 static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  QM_TARGET_AVX2 static T zero() { return _mm256_setzero_ps(); }
  QM_TARGET_AVX2 static T set1(float x) { return _mm256_set1_ps(x); }
  QM_TARGET_AVX2 static T add(T a, T b) { return _mm256_add_ps(a, b); }
  QM_TARGET_AVX2 static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  QM_TARGET_AVX2 static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  QM_TARGET_AVX2 static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  QM_TARGET_AVX2 static T min(T a, T b) { return _mm256_min_ps(a, b); }
  QM_TARGET_AVX2 static T max(T a, T b) { return _mm256_max_ps(a, b); }
  QM_TARGET_AVX2 static T abs(T a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))); }
  // The processor's approximate reciprocal, no refinement.
  QM_TARGET_AVX2 static T rcp(T a) { return _mm256_rcp_ps(a); }
  QM_TARGET_AVX2 static T from_i32(I v) { return _mm256_cvtepi32_ps(v); }
  // Nearest even (the current rounding mode).
  QM_TARGET_AVX2 static I to_i32(T v) { return _mm256_cvtps_epi32(v); }
  QM_TARGET_AVX2 static I max_i32(I a, I b) { return _mm256_max_epi32(a, b); }
  QM_TARGET_AVX2 static I set1_i32(std::int32_t x) { return _mm256_set1_epi32(x); }
  QM_TARGET_AVX2 static I load_i32(const std::int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  QM_TARGET_AVX2 static T load_half(const Half* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // Nearest-even half precision.
  QM_TARGET_AVX2 static void store_half(Half* p, T v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  }
  QM_TARGET_AVX2 static void store_lanes(float* p, T v) { _mm256_store_ps(p, v); }
  // The 8 values saturated to bytes.
  QM_TARGET_AVX2 static void store_bytes(std::int8_t* p, I v) {
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(w, w));
  }
  // Four vectors saturated to 32 bytes in order: the packs leave them interleaved by 128-bit lane
  // (dword 4l + v holds values 4l..4l+3 of vector v), the permutation puts them back.
  QM_TARGET_AVX2 static I bytes4(I a, I b, I c, I d) {
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
  QM_TARGET_AVX2 static void store_bytes4(std::int8_t* p, I a, I b, I c, I d) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), bytes4(a, b, c, d));
  }
  // Bytes raised to at least -127.
  QM_TARGET_AVX2 static I floor127_i8(I v) { return _mm256_max_epi8(v, _mm256_set1_epi8(-127)); }
  QM_TARGET_AVX2 static void store_i8x4(std::int8_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
};

struct F32x16 {
  static constexpr int N = 16;
  using T = __m512;
  using I = __m512i;

  QM_TARGET_AVX512 static T load(const float* p) { return _mm512_loadu_ps(p); }
  QM_TARGET_AVX512 static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  QM_TARGET_AVX512 static T zero() { return _mm512_setzero_ps(); }
  QM_TARGET_AVX512 static T set1(float x) { return _mm512_set1_ps(x); }
  QM_TARGET_AVX512 static T add(T a, T b) { return _mm512_add_ps(a, b); }
  QM_TARGET_AVX512 static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  QM_TARGET_AVX512 static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  QM_TARGET_AVX512 static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  QM_TARGET_AVX512 static T min(T a, T b) { return _mm512_min_ps(a, b); }
  QM_TARGET_AVX512 static T max(T a, T b) { return _mm512_max_ps(a, b); }
  QM_TARGET_AVX512 static T abs(T a) { return _mm512_abs_ps(a); }
  // The 8-lane approximate reciprocal on each half, so both widths give the same bits.
  QM_TARGET_AVX512 static T rcp(T d) {
    const __m256 lo = _mm256_rcp_ps(_mm512_castps512_ps256(d));
    const __m256 hi = _mm256_rcp_ps(_mm512_castps512_ps256(_mm512_shuffle_f32x4(d, d, 0xEE)));
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
  }
  QM_TARGET_AVX512 static T from_i32(I v) { return _mm512_cvtepi32_ps(v); }
  QM_TARGET_AVX512 static I to_i32(T v) { return _mm512_cvtps_epi32(v); }
  QM_TARGET_AVX512 static I max_i32(I a, I b) { return _mm512_max_epi32(a, b); }
  QM_TARGET_AVX512 static I set1_i32(std::int32_t x) { return _mm512_set1_epi32(x); }
  QM_TARGET_AVX512 static I load_i32(const std::int32_t* p) { return _mm512_loadu_si512(p); }
  QM_TARGET_AVX512 static T load_half(const Half* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  QM_TARGET_AVX512 static void store_half(Half* p, T v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  QM_TARGET_AVX512 static void store_lanes(float* p, T v) { _mm512_store_ps(p, v); }
  QM_TARGET_AVX512 static void store_bytes(std::int8_t* p, I v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtsepi32_epi8(v));
  }
  QM_TARGET_AVX512 static I bytes4(I a, I b, I c, I d) { return saturated_bytes64(a, b, c, d); }
  QM_TARGET_AVX512 static void store_bytes4(std::int8_t* p, I a, I b, I c, I d) {
    _mm512_storeu_si512(p, saturated_bytes64(a, b, c, d));
  }
  QM_TARGET_AVX512 static I floor127_i8(I v) { return _mm512_max_epi8(v, _mm512_set1_epi8(-127)); }
  QM_TARGET_AVX512 static void store_i8x4(std::int8_t* p, I v) { _mm512_storeu_si512(p, v); }
};

}  // namespace
}  // namespace qm_engine::native
