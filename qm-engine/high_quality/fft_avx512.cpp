// The AVX-512 pair of the real FFT: 16 lanes, 4 for the stage with L = 4.
//
// GCC 12's AVX-512 intrinsics start from deliberately undefined registers (`__Y = __Y`), which
// -Wuninitialized reports once inlined; the values never reach a result.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "qm-engine/high_quality/fft.hpp"

// Every function defined from here on (the shared stages included) is built for this target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")
#endif

#include "qm-engine/high_quality/fft_stockham.hpp"

namespace qm_engine::native {
namespace {

struct Lanes16 {
  static constexpr int N = 16;
  using T = __m512;
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static T fmsub(T a, T b, T c) { return _mm512_fmsub_ps(a, b, c); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  static T neg(T a) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
  }
  static T reverse(T a) {
    return _mm512_permutex2var_ps(a, _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), a);
  }

  // Lane l of y_m goes to p[4l + m]: transposes within 128-bit blocks, then of the blocks.
  static void store_interleaved4(float* p, T y0, T y1, T y2, T y3) {
    const T a = _mm512_unpacklo_ps(y0, y1);
    const T b = _mm512_unpackhi_ps(y0, y1);
    const T c = _mm512_unpacklo_ps(y2, y3);
    const T d = _mm512_unpackhi_ps(y2, y3);
    const T e = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));  // lanes 0 | 4 | 8 | 12
    const T f = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));  // lanes 1 | 5 | 9 | 13
    const T g = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));  // lanes 2 | 6 | 10 | 14
    const T h = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));  // lanes 3 | 7 | 11 | 15
    const T ef_lo = _mm512_shuffle_f32x4(e, f, _MM_SHUFFLE(1, 0, 1, 0));  // 0 | 4 | 1 | 5
    const T gh_lo = _mm512_shuffle_f32x4(g, h, _MM_SHUFFLE(1, 0, 1, 0));  // 2 | 6 | 3 | 7
    const T ef_hi = _mm512_shuffle_f32x4(e, f, _MM_SHUFFLE(3, 2, 3, 2));  // 8 | 12 | 9 | 13
    const T gh_hi = _mm512_shuffle_f32x4(g, h, _MM_SHUFFLE(3, 2, 3, 2));  // 10 | 14 | 11 | 15
    _mm512_storeu_ps(p, _mm512_shuffle_f32x4(ef_lo, gh_lo, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm512_storeu_ps(p + 16, _mm512_shuffle_f32x4(ef_lo, gh_lo, _MM_SHUFFLE(3, 1, 3, 1)));
    _mm512_storeu_ps(p + 32, _mm512_shuffle_f32x4(ef_hi, gh_hi, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm512_storeu_ps(p + 48, _mm512_shuffle_f32x4(ef_hi, gh_hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }

  // src[2n] to even[n], src[2n + 1] to odd[n], for 16 values of n.
  static void deinterleave(const float* src, float* even, float* odd) {
    const T a = _mm512_loadu_ps(src);
    const T b = _mm512_loadu_ps(src + 16);
    const __m512i even_index = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd_index = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    _mm512_storeu_ps(even, _mm512_permutex2var_ps(a, even_index, b));
    _mm512_storeu_ps(odd, _mm512_permutex2var_ps(a, odd_index, b));
  }

  // even[l] to dst[2l], odd[l] to dst[2l + 1].
  static void interleave(T even, T odd, float* dst) {
    const __m512i lo_index = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi_index = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    _mm512_storeu_ps(dst, _mm512_permutex2var_ps(even, lo_index, odd));
    _mm512_storeu_ps(dst + 16, _mm512_permutex2var_ps(even, hi_index, odd));
  }
};

thread_local StockhamScratch SCRATCH_AVX512;

}  // namespace

void rfft_forward_avx512(const float* time, float* re, float* im) {
  rfft_forward_impl<Lanes16>(time, re, im, SCRATCH_AVX512);
}

void rfft_inverse_avx512(const float* re, const float* im, float* time) {
  rfft_inverse_impl<Lanes16>(re, im, time, SCRATCH_AVX512);
}

}  // namespace qm_engine::native

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
