#pragma once
// The arithmetic of the real FFT, written once over a vector type and compiled by each variant's
// source under its own instruction-set target (fft_avx2.cpp, fft_avx512.cpp). Everything here has
// internal linkage, so each variant gets its own copy built for its own target. Include it after
// every other header and after the variant's target pragma.
//
// A vector type V provides: N (lanes), T, load, store, add, sub, mul, fmadd (a*b + c, one rounding),
// fmsub (a*b - c, one rounding), set1, neg and reverse (lane order reversed). The variants add the
// stage-0 store in 4n + m order (store_interleaved4) and the even/odd split of the real input.
//
// Both variants perform the same operations on every element, so they agree bit for bit.
#include <immintrin.h>

#include "qm-engine/high_quality/fft.hpp"

namespace qm_engine::native {
namespace {

// Four lanes: the stage with L = 4 and the split step's short pieces.
struct Lanes4 {
  static constexpr int N = 4;
  using T = __m128;
  static T load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, T v) { _mm_storeu_ps(p, v); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  static T sub(T a, T b) { return _mm_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  static T fmadd(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
  static T fmsub(T a, T b, T c) { return _mm_fmsub_ps(a, b, c); }
  static T set1(float x) { return _mm_set1_ps(x); }
  static T neg(T a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
  static T reverse(T a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
};

// One lane (the low lane of an SSE register): the last bins of the split step.
struct Lanes1 {
  static constexpr int N = 1;
  using T = __m128;
  static T load(const float* p) { return _mm_load_ss(p); }
  static void store(float* p, T v) { _mm_store_ss(p, v); }
  static T add(T a, T b) { return _mm_add_ss(a, b); }
  static T sub(T a, T b) { return _mm_sub_ss(a, b); }
  static T mul(T a, T b) { return _mm_mul_ss(a, b); }
  static T fmadd(T a, T b, T c) { return _mm_fmadd_ss(a, b, c); }
  static T fmsub(T a, T b, T c) { return _mm_fmsub_ss(a, b, c); }
  static T set1(float x) { return _mm_set_ss(x); }
  static T neg(T a) { return _mm_xor_ps(a, _mm_set_ss(-0.0f)); }
  static T reverse(T a) { return a; }
};

// Two ping-pong buffers of the complex transform, each a real and an imaginary plane.
struct alignas(64) StockhamScratch {
  float re[2][kComplexSize];
  float im[2][kComplexSize];
};

template <class V>
struct Complex {
  typename V::T re;
  typename V::T im;
};

// The 4-point butterfly on a0..a3 into y0..y3.
template <class V>
inline void butterfly4(const Complex<V> (&a)[4], Complex<V> (&y)[4]) {
  const Complex<V> t0{V::add(a[0].re, a[2].re), V::add(a[0].im, a[2].im)};
  const Complex<V> t1{V::sub(a[0].re, a[2].re), V::sub(a[0].im, a[2].im)};
  const Complex<V> t2{V::add(a[1].re, a[3].re), V::add(a[1].im, a[3].im)};
  const Complex<V> t3{V::sub(a[1].re, a[3].re), V::sub(a[1].im, a[3].im)};
  y[0] = {V::add(t0.re, t2.re), V::add(t0.im, t2.im)};
  y[2] = {V::sub(t0.re, t2.re), V::sub(t0.im, t2.im)};
  y[1] = {V::add(t1.re, t3.im), V::sub(t1.im, t3.re)};
  y[3] = {V::sub(t1.re, t3.im), V::add(t1.im, t3.re)};
}

// a * (c + i s), products and sums rounded separately.
template <class V>
inline Complex<V> twiddle_plain(Complex<V> a, typename V::T c, typename V::T s) {
  return {V::sub(V::mul(a.re, c), V::mul(a.im, s)), V::add(V::mul(a.re, s), V::mul(a.im, c))};
}

// a * (c + i s) with fused multiply-adds.
template <class V>
inline Complex<V> twiddle_fma(Complex<V> a, typename V::T c, typename V::T s) {
  return {V::fmsub(a.re, c, V::mul(a.im, s)), V::fmadd(a.re, s, V::mul(a.im, c))};
}

// Stage 0 (L = 1): butterflies of z[n + 128 j], y_m to position 4n + m.
template <class V>
inline void stage0(const float* in_re, const float* in_im, float* out_re, float* out_im) {
  for (int n = 0; n < 128; n += V::N) {
    Complex<V> a[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) a[j] = {V::load(in_re + n + 128 * j), V::load(in_im + n + 128 * j)};
    Complex<V> y[4];
    butterfly4<V>(a, y);
    V::store_interleaved4(out_re + 4 * n, y[0].re, y[1].re, y[2].re, y[3].re);
    V::store_interleaved4(out_im + 4 * n, y[0].im, y[1].im, y[2].im, y[3].im);
  }
}

// One radix-4 stage with sub-length L (>= V::N): twiddles for j = 1..3 read from cos/sin + (j-1)*L.
template <class V, bool kFused>
inline void radix4_stage(const float* in_re, const float* in_im, float* out_re, float* out_im, const float* cos1,
                         const float* sin1, int L) {
  const int groups = kComplexSize / (4 * L);
  for (int g = 0; g < groups; ++g) {
    for (int u = 0; u < L; u += V::N) {
      const int p = g * L + u;
      Complex<V> a[4];
      a[0] = {V::load(in_re + p), V::load(in_im + p)};
#pragma GCC unroll 3
      for (int j = 1; j < 4; ++j) {
        const Complex<V> x{V::load(in_re + p + 128 * j), V::load(in_im + p + 128 * j)};
        const typename V::T c = V::load(cos1 + (j - 1) * L + u);
        const typename V::T s = V::load(sin1 + (j - 1) * L + u);
        a[j] = kFused ? twiddle_fma<V>(x, c, s) : twiddle_plain<V>(x, c, s);
      }
      Complex<V> y[4];
      butterfly4<V>(a, y);
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
        V::store(out_re + 4 * L * g + m * L + u, y[m].re);
        V::store(out_im + 4 * L * g + m * L + u, y[m].im);
      }
    }
  }
}

// The final radix-2 stage: Z[u] = in[u] + b, Z[u + 256] = in[u] - b, b = in[u + 256] * W512[u].
template <class V>
inline void radix2_stage(const float* in_re, const float* in_im, float* out_re, float* out_im) {
  const FftTables& t = FFT_TABLES;
  for (int u = 0; u < 256; u += V::N) {
    const Complex<V> a{V::load(in_re + u), V::load(in_im + u)};
    const Complex<V> b = twiddle_fma<V>({V::load(in_re + u + 256), V::load(in_im + u + 256)}, V::load(t.w512_cos + u),
                                        V::load(t.w512_sin + u));
    V::store(out_re + u, V::add(a.re, b.re));
    V::store(out_im + u, V::add(a.im, b.im));
    V::store(out_re + u + 256, V::sub(a.re, b.re));
    V::store(out_im + u + 256, V::sub(a.im, b.im));
  }
}

// The 512-point complex transform, unnormalised, natural order in and out. The stages ping-pong
// between the two scratch buffers.
template <class V>
inline void complex_transform512(const float* z_re, const float* z_im, float* out_re, float* out_im,
                                 StockhamScratch& s) {
  const FftTables& t = FFT_TABLES;
  stage0<V>(z_re, z_im, s.re[0], s.im[0]);
  int start = t.stage_start[1];
  radix4_stage<Lanes4, false>(s.re[0], s.im[0], s.re[1], s.im[1], t.radix4_cos + start, t.radix4_sin + start, 4);
  start = t.stage_start[2];
  radix4_stage<V, true>(s.re[1], s.im[1], s.re[0], s.im[0], t.radix4_cos + start, t.radix4_sin + start, 16);
  start = t.stage_start[3];
  radix4_stage<V, true>(s.re[0], s.im[0], s.re[1], s.im[1], t.radix4_cos + start, t.radix4_sin + start, 64);
  radix2_stage<V>(s.re[1], s.im[1], out_re, out_im);
}

// Forward split step for bins k .. k + V::N - 1 (within 1..511), reading the mirrored partners
// Z[512 - k] as one reversed block.
template <class V>
inline void forward_split(const float* z_re, const float* z_im, float* re, float* im, int k) {
  const FftTables& t = FFT_TABLES;
  const int mirror = kComplexSize - k - (V::N - 1);
  const typename V::T zr = V::load(z_re + k);
  const typename V::T zi = V::load(z_im + k);
  const typename V::T mr = V::reverse(V::load(z_re + mirror));
  const typename V::T mi = V::reverse(V::load(z_im + mirror));
  const typename V::T half = V::set1(0.5f);
  const typename V::T ar = V::mul(V::add(zr, mr), half);
  const typename V::T ai = V::mul(V::sub(zi, mi), half);
  const typename V::T br = V::mul(V::sub(zr, mr), half);
  const typename V::T bi = V::mul(V::add(zi, mi), half);
  const typename V::T c = V::load(t.w1024_cos + k);
  const typename V::T s = V::load(t.w1024_sin + k);
  V::store(re + k, V::add(ar, V::fmadd(br, s, V::mul(bi, c))));
  V::store(im + k, V::sub(ai, V::fmsub(br, c, V::mul(bi, s))));
}

// Inverse split step for bins k .. k + V::N - 1, storing the conjugate (the imaginary part negated)
// ready for the forward complex transform.
template <class V>
inline void inverse_split(const float* re, const float* im, float* z_re, float* z_im, int k) {
  const FftTables& t = FFT_TABLES;
  const int mirror = kComplexSize - k - (V::N - 1);
  const typename V::T xr = V::load(re + k);
  const typename V::T xi = V::load(im + k);
  const typename V::T mr = V::reverse(V::load(re + mirror));
  const typename V::T mi = V::reverse(V::load(im + mirror));
  const typename V::T a = V::add(xr, mr);
  const typename V::T b = V::sub(xi, mi);
  const typename V::T d = V::sub(xr, mr);
  const typename V::T e = V::add(xi, mi);
  const typename V::T c = V::load(t.w1024_cos + k);
  const typename V::T s = V::load(t.w1024_sin + k);
  V::store(z_re + k, V::sub(a, V::fmsub(c, e, V::mul(d, s))));
  V::store(z_im + k, V::neg(V::add(b, V::fmadd(d, c, V::mul(e, s)))));
}

// Bins 1..511: whole vectors of V first, then pieces of 4 and single bins.
template <class V, class Step>
inline void split_bins(Step step) {
  int k = 1;
  for (; k + V::N <= kComplexSize; k += V::N) step(V{}, k);
  for (; k + Lanes4::N <= kComplexSize; k += Lanes4::N) step(Lanes4{}, k);
  for (; k < kComplexSize; ++k) step(Lanes1{}, k);
}

template <class V>
inline void rfft_forward_impl(const float* time, float* re, float* im, StockhamScratch& scratch) {
  alignas(64) float z_re[kComplexSize];
  alignas(64) float z_im[kComplexSize];
  alignas(64) float y_re[kComplexSize];
  alignas(64) float y_im[kComplexSize];
  for (int n = 0; n < kComplexSize; n += V::N) V::deinterleave(time + 2 * n, z_re + n, z_im + n);
  complex_transform512<V>(z_re, z_im, y_re, y_im, scratch);

  re[0] = y_re[0] + y_im[0];
  im[0] = 0.0f;
  re[512] = y_re[0] - y_im[0];
  im[512] = 0.0f;
  split_bins<V>([&](auto lanes, int k) { forward_split<decltype(lanes)>(y_re, y_im, re, im, k); });
}

template <class V>
inline void rfft_inverse_impl(const float* re, const float* im, float* time, StockhamScratch& scratch) {
  alignas(64) float z_re[kComplexSize];
  alignas(64) float z_im[kComplexSize];
  alignas(64) float y_re[kComplexSize];
  alignas(64) float y_im[kComplexSize];
  // im[0] and im[512] are not read.
  z_re[0] = re[0] + re[512];
  z_im[0] = -(re[0] - re[512]);
  split_bins<V>([&](auto lanes, int k) { inverse_split<decltype(lanes)>(re, im, z_re, z_im, k); });
  complex_transform512<V>(z_re, z_im, y_re, y_im, scratch);
  for (int n = 0; n < kComplexSize; n += V::N) V::interleave(V::load(y_re + n), V::neg(V::load(y_im + n)), time + 2 * n);
}

}  // namespace
}  // namespace qm_engine::native
