// The AVX2+FMA pair of the real FFT: 8 lanes, 4 for the stage with L = 4.
#include <immintrin.h>

#include "qm-engine/high_quality/fft.hpp"

// Every function defined from here on (the shared stages included) is built for this target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

#include "qm-engine/high_quality/fft_stockham.hpp"

namespace qm_engine::native {
namespace {

struct Lanes8 {
  static constexpr int N = 8;
  using T = __m256;
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T fmsub(T a, T b, T c) { return _mm256_fmsub_ps(a, b, c); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T neg(T a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static T reverse(T a) { return _mm256_permutevar8x32_ps(a, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

  // Lane l of y_m goes to p[4l + m]: a 4 x 8 transpose in registers.
  static void store_interleaved4(float* p, T y0, T y1, T y2, T y3) {
    const T a = _mm256_unpacklo_ps(y0, y1);
    const T b = _mm256_unpackhi_ps(y0, y1);
    const T c = _mm256_unpacklo_ps(y2, y3);
    const T d = _mm256_unpackhi_ps(y2, y3);
    const T e = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));  // lanes 0 | 4
    const T f = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));  // lanes 1 | 5
    const T g = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));  // lanes 2 | 6
    const T h = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));  // lanes 3 | 7
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(e, f, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(g, h, 0x20));
    _mm256_storeu_ps(p + 16, _mm256_permute2f128_ps(e, f, 0x31));
    _mm256_storeu_ps(p + 24, _mm256_permute2f128_ps(g, h, 0x31));
  }

  // src[2n] to even[n], src[2n + 1] to odd[n], for 8 values of n.
  static void deinterleave(const float* src, float* even, float* odd) {
    const T a = _mm256_loadu_ps(src);
    const T b = _mm256_loadu_ps(src + 8);
    const T e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const T o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(even, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0))));
    _mm256_storeu_ps(odd, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0))));
  }

  // even[l] to dst[2l], odd[l] to dst[2l + 1].
  static void interleave(T even, T odd, float* dst) {
    const T lo = _mm256_unpacklo_ps(even, odd);
    const T hi = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
};

thread_local StockhamScratch SCRATCH_AVX2;

}  // namespace

void rfft_forward_avx2(const float* time, float* re, float* im) {
  rfft_forward_impl<Lanes8>(time, re, im, SCRATCH_AVX2);
}

void rfft_inverse_avx2(const float* re, const float* im, float* time) {
  rfft_inverse_impl<Lanes8>(re, im, time, SCRATCH_AVX2);
}

}  // namespace qm_engine::native

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
