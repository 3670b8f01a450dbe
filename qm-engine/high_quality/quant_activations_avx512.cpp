// The 16-lane forms of the activation quantisers (AVX-512 F/BW/VL), chosen by the tier's flag.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/intrinsic_warnings.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/target.hpp"

QM_BEGIN_TARGET(QM_ISA_AVX512)

#include "qm-engine/high_quality/activation_codes.hpp"

namespace qm_engine::native {

QM_TARGET_AVX512 void quantize_range16(const float* x, std::int32_t n, float* lo_out, float* hi_out) {
  __m512 lo = F32x16::zero();
  __m512 hi = F32x16::zero();
  const std::int32_t i = range_vectors<F32x16>([x](std::int32_t k) { return F32x16::load(x + k); }, n, lo, hi);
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

// As quantize_range16 over half-precision values.
QM_TARGET_AVX512 void quantize_range16_fp16(const Half* x, std::int32_t n, float* lo_out, float* hi_out) {
  __m512 lo = F32x16::zero();
  __m512 hi = F32x16::zero();
  const std::int32_t i =
      range_vectors<F32x16>([x](std::int32_t k) { return F32x16::load_half(x + k); }, n, lo, hi);
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 v = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x + i));
    lo = _mm512_min_ps(v, lo);
    hi = _mm512_max_ps(v, hi);
  }
  *lo_out = _mm512_reduce_min_ps(lo);
  *hi_out = _mm512_reduce_max_ps(hi);
}

namespace {

// The fused-form codes of n values: the whole vectors, then the last partial group under a lane mask;
// load(i, m) gives the values i.. under the mask m.
template <class Load>
QM_TARGET_AVX512 inline void store_codes16(Load load, std::int32_t n, std::int8_t* out, const ActivationCoding& c,
                                           bool floor127) {
  const std::int32_t i = store_vectors<F32x16>([&](std::int32_t k) { return load(k, __mmask16{0xFFFF}); }, n, out, c,
                                               floor127);
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 v = F32x16::fmadd(load(i, m), F32x16::set1(c.inv), F32x16::set1(c.offset));
    _mm512_mask_cvtepi32_storeu_epi8(out + i, m, activation_codes<F32x16>(v, floor127));
  }
}

}  // namespace

QM_TARGET_AVX512 void quantize_store16(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  store_codes16([x](std::int32_t i, __mmask16 m) { return _mm512_maskz_loadu_ps(m, x + i); }, n, out, c, true);
}

QM_TARGET_AVX512 void store_codes16_fp16(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  store_codes16([x](std::int32_t i, __mmask16 m) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x + i)); }, n,
                out, c, false);
}

// Codes of 16 values with the product and the sum rounded separately, floored at -127.
QM_TARGET_AVX512 inline __m512i codes16_unfused(__m512 x, __m512 inv, __m512 off) {
  return activation_codes<F32x16>(_mm512_add_ps(_mm512_mul_ps(x, inv), off), true);
}

namespace {

// The leading rows16 x cols16 values (multiples of 16) of an R x C matrix stored transposed, 16 x 16
// at a time; codes(p) gives the codes of the 16 values from element p on.
template <class Codes>
QM_TARGET_AVX512 inline void transposed16(Codes codes, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                                          std::int32_t cols16, std::int8_t* out) {
  // Within each 128-bit lane: 4 rows x 4 columns of bytes, row-major, to column-major.
  const __m512i columns = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  for (std::int32_t r = 0; r < rows16; r += 16) {
    for (std::int32_t k = 0; k < cols16; k += 16) {
      __m512i b[4];
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) {
        __m512i q[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) q[i] = codes(static_cast<std::size_t>(r + 4 * g + i) * cols + k);
        // Codes lie in [-127, 127], so the saturating packs keep them; dword n of b[g] then holds
        // column k + n of rows r + 4g .. r + 4g + 3.
        const __m512i bytes = _mm512_packs_epi16(_mm512_packs_epi32(q[0], q[1]), _mm512_packs_epi32(q[2], q[3]));
        b[g] = _mm512_shuffle_epi8(bytes, columns);
      }
      const __m512i t0 = _mm512_unpacklo_epi32(b[0], b[1]);
      const __m512i t1 = _mm512_unpackhi_epi32(b[0], b[1]);
      const __m512i t2 = _mm512_unpacklo_epi32(b[2], b[3]);
      const __m512i t3 = _mm512_unpackhi_epi32(b[2], b[3]);
      // Lane L of col[d] holds the 16 rows of column k + 4L + d.
      const __m512i col[4] = {_mm512_unpacklo_epi64(t0, t2), _mm512_unpackhi_epi64(t0, t2),
                              _mm512_unpacklo_epi64(t1, t3), _mm512_unpackhi_epi64(t1, t3)};
#pragma GCC unroll 4
      for (int d = 0; d < 4; ++d) {
        std::int8_t* o = out + static_cast<std::size_t>(k + d) * rows + r;
        const std::size_t step = 4 * static_cast<std::size_t>(rows);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm512_castsi512_si128(col[d]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + step), _mm512_extracti32x4_epi32(col[d], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * step), _mm512_extracti32x4_epi32(col[d], 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * step), _mm512_extracti32x4_epi32(col[d], 3));
      }
    }
  }
}

}  // namespace

// quantize_transposed's 16 x 16 blocks: the product and the sum rounded separately.
QM_TARGET_AVX512 void quantize_transposed16(const float* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                                            std::int32_t cols16, std::int8_t* out, const ActivationCoding& c) {
  const __m512 inv = _mm512_set1_ps(c.inv);
  const __m512 off = _mm512_set1_ps(c.offset);
  transposed16([&](std::size_t p) { return codes16_unfused(_mm512_loadu_ps(x + p), inv, off); }, cols, rows, rows16,
               cols16, out);
}

// quantize_transposed_fp16's 16 x 16 blocks, in the fused form.
QM_TARGET_AVX512 void quantize_transposed16_fp16(const Half* x, std::int32_t cols, std::int32_t rows,
                                                 std::int32_t rows16, std::int32_t cols16, std::int8_t* out,
                                                 const ActivationCoding& c) {
  const __m512 inv = _mm512_set1_ps(c.inv);
  const __m512 off = _mm512_set1_ps(c.offset);
  transposed16([&](std::size_t p) { return activation_codes<F32x16>(F32x16::fmadd(F32x16::load_half(x + p), inv, off), true); },
               cols, rows, rows16, cols16, out);
}

namespace {

// The 16-lane pass over the largest 16 x 16-divisible part of the map, then the 8-lane form for the
// rest.
template <class T>
using TransposedPart = void (*)(const T* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                                std::int32_t cols16, std::int8_t* out, const ActivationCoding& c);

template <class T>
void transposed_in_parts(const T* x, std::int32_t cols, std::int32_t rows, std::int8_t* out, const ActivationCoding& c,
                         TransposedPart<T> part16, TransposedPart<T> part8) {
  const std::int32_t rows16 = rows / 16 * 16;
  const std::int32_t cols16 = cols / 16 * 16;
  if (rows16 > 0 && cols16 > 0) part16(x, cols, rows, rows16, cols16, out, c);
  part8(x, cols, rows, rows16, cols16, out, c);
}

}  // namespace

void quantize_transposed_avx512(const float* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                const ActivationCoding& c) {
  transposed_in_parts<float>(x, cols, rows, out, c, quantize_transposed16, quantize_transposed8);
}

void quantize_transposed_fp16_avx512(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                     const ActivationCoding& c) {
  transposed_in_parts<Half>(x, cols, rows, out, c, quantize_transposed16_fp16, quantize_transposed8_fp16);
}

}  // namespace qm_engine::native

QM_END_TARGET
