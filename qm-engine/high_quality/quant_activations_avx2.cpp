// The activation quantisers' 8-lane code (AVX2, FMA, F16C), used on every tier.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/target.hpp"

// Everything up to QM_END_TARGET, including the templates of activation_codes.hpp included below,
// is compiled for the AVX2 target.
QM_BEGIN_TARGET(QM_ISA_AVX2)

#include "qm-engine/high_quality/activation_codes.hpp"

namespace qm_engine::native {
namespace {

// Narrows 8 int32 lanes to bytes with signed saturation, 32 to 16 and then 16 to 8, keeping the
// lane order, and stores the low 8 bytes.
QM_TARGET_AVX2 inline void store8(__m256i q, std::int8_t* out) {
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(w, w));
}

// The same for 4 lanes; the 4 bytes pass through an int and memcpy, so out needs no alignment.
QM_TARGET_AVX2 inline void store4(__m128i q, std::int8_t* out) {
  const __m128i w = _mm_packs_epi32(q, q);
  const int bytes = _mm_cvtsi128_si32(_mm_packs_epi16(w, w));
  __builtin_memcpy(out, &bytes, 4);
}

// As activation_codes (activation_codes.hpp) for 4 values.
QM_TARGET_AVX2 inline __m128i codes4(__m128 v, bool floor127) {
  // floor127 chooses -127 as the lowest code, matching code_half_away; otherwise -128 is allowed.
  // The conversion below rounds in the current rounding mode, ties to even by default.
  v = _mm_max_ps(v, _mm_set1_ps(floor127 ? -127.0f : -128.0f));
  v = _mm_min_ps(v, _mm_set1_ps(127.0f));
  return _mm_cvtps_epi32(v);
}

// Folds the high 128 bits onto the low, then the high pair onto the low pair, then lane 1 onto
// lane 0, leaving the minimum of all 8 lanes in lane 0.
QM_TARGET_AVX2 float hmin8(__m256 v) {
  __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_min_ps(m, _mm_movehl_ps(m, m));
  m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

QM_TARGET_AVX2 float hmax8(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

}  // namespace

// Both bounds rounded to half precision and back; a bound that rounds to zero becomes +0, as the
// range passes hold it (an accumulator never takes a zero of either sign from the values).
QM_TARGET_AVX2 ValueRange half_range(ValueRange r) {
  // Lane 0 holds lo and lane 1 holds hi; the conversion to half rounds to nearest.
  const __m128 bounds = _mm_cvtph_ps(_mm_cvtps_ph(_mm_setr_ps(r.lo, r.hi, 0.0f, 0.0f), _MM_FROUND_TO_NEAREST_INT));
  // minps returns its second operand when both operands are zero, so a lo that rounds to -0 comes
  // out as +0.
  const __m128 lo = _mm_min_ps(bounds, _mm_setzero_ps());
  // movehdup copies lane 1 into lane 0, so hi is read from lane 0 after the max with zero.
  const __m128 hi = _mm_max_ps(_mm_movehdup_ps(bounds), _mm_setzero_ps());
  return {_mm_cvtss_f32(lo), _mm_cvtss_f32(hi)};
}

// Range of n floats including 0; NaNs are passed over.
QM_TARGET_AVX2 void quantize_range8(const float* x, std::int32_t n, float* lo_out, float* hi_out) {
  // Starting both accumulators at zero keeps 0 inside the range.
  __m256 lo = F32x8::zero();
  __m256 hi = F32x8::zero();
  // range_vectors returns the index after the last whole vector, and the scalar loop takes the
  // rest; a NaN fails both comparisons, so it never moves a bound.
  std::int32_t i = range_vectors<F32x8>([x](std::int32_t k) { return F32x8::load(x + k); }, n, lo, hi);
  float l = hmin8(lo);
  float h = hmax8(hi);
  for (; i < n; ++i) {
    if (x[i] < l) l = x[i];
    if (x[i] > h) h = x[i];
  }
  *lo_out = l;
  *hi_out = h;
}

QM_TARGET_AVX2 void quantize_range8_fp16(const Half* x, std::int32_t n, float* lo_out, float* hi_out) {
  __m256 lo = F32x8::zero();
  __m256 hi = F32x8::zero();
  // There is no scalar tail because the fp16 callers pass n as a multiple of 8, so the whole
  // vectors cover every value.
  range_vectors<F32x8>([x](std::int32_t k) { return F32x8::load_half(x + k); }, n, lo, hi);
  *lo_out = hmin8(lo);
  *hi_out = hmax8(hi);
}

QM_TARGET_AVX2 void quantize_store8(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  // true selects the -127 floor; the scalar tail uses code_half_away, which is floored at -127
  // too.
  std::int32_t i = store_vectors<F32x8>([x](std::int32_t k) { return F32x8::load(x + k); }, n, out, c, true);
  for (; i < n; ++i) out[i] = code_half_away(x[i], c);
}

QM_TARGET_AVX2 void store_codes8_fp16(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  // false leaves the codes saturated to [-128, 127] with no floor; there is no tail because n is a
  // multiple of 8.
  store_vectors<F32x8>([x](std::int32_t k) { return F32x8::load_half(x + k); }, n, out, c, false);
}

QM_TARGET_AVX2 void quantize_transposed8(const float* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                                         std::int32_t cols16, std::int8_t* out, const ActivationCoding& c) {
  const __m128 inv = _mm_set1_ps(c.inv);
  const __m128 off = _mm_set1_ps(c.offset);
  // rows4 and cols4 bound the whole 4 x 4 blocks; e.g. rows = 10 gives rows4 = 8.
  const std::int32_t rows4 = rows / 4 * 4;
  const std::int32_t cols4 = cols / 4 * 4;
  for (std::int32_t r = 0; r < rows4; r += 4) {
    // Rows inside the 16-lane part start at cols16, because the 16-lane pass has already written
    // the columns before it; with rows16 = cols16 = 0, every block is coded here.
    for (std::int32_t k = r < rows16 ? cols16 : 0; k < cols4; k += 4) {
      __m128 v[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        // Product and sum rounded separately.
        const __m128 p = _mm_mul_ps(_mm_loadu_ps(x + static_cast<std::size_t>(r + i) * cols + k), inv);
        v[i] = _mm_castsi128_ps(codes4(_mm_add_ps(p, off), true));
      }
      // After the transpose, v[j] holds column k + j of rows r to r + 3, so each store writes 4
      // consecutive bytes of output row k + j.
      _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) store4(_mm_castps_si128(v[j]), out + static_cast<std::size_t>(k + j) * rows + r);
    }
  }
  // The values outside the 4 x 4 blocks: the last columns of the leading rows, then the last rows.
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t k = r < rows4 ? cols4 : 0; k < cols; ++k)
      out[static_cast<std::size_t>(k) * rows + r] = code_half_away(x[static_cast<std::size_t>(r) * cols + k], c);
}

void quantize_transposed_avx2(const float* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                              const ActivationCoding& c) {
  // With rows16 = cols16 = 0 there is no 16-lane part, so the 8-lane form codes the whole map.
  quantize_transposed8(x, cols, rows, 0, 0, out, c);
}

void quantize_transposed_fp16_avx2(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                   const ActivationCoding& c) {
  quantize_transposed8_fp16(x, cols, rows, 0, 0, out, c);
}

QM_TARGET_AVX2 void quantize_transposed8_fp16(const Half* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                                              std::int32_t cols16, std::int8_t* out, const ActivationCoding& c) {
  const __m128 inv = _mm_set1_ps(c.inv);
  const __m128 off = _mm_set1_ps(c.offset);
  // There are no remainder loops because rows and cols are multiples of 4 here.
  for (std::int32_t r = 0; r < rows; r += 4) {
    for (std::int32_t k = r < rows16 ? cols16 : 0; k < cols; k += 4) {
      __m128 v[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        // Reads 4 halves (8 bytes) of row r + i starting at column k.
        const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + static_cast<std::size_t>(r + i) * cols + k));
        // A fused multiply-add rounds the product and the sum once, unlike the float form above.
        v[i] = _mm_castsi128_ps(codes4(_mm_fmadd_ps(_mm_cvtph_ps(h), inv, off), true));
      }
      _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) store4(_mm_castps_si128(v[j]), out + static_cast<std::size_t>(k + j) * rows + r);
    }
  }
}

}  // namespace qm_engine::native

QM_END_TARGET
