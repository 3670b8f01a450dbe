// The activation quantisers: parameters from the range, then the codes through the tier's widest
// pass (the 8-lane forms in quant_activations_avx2.cpp, the 16-lane ones in quant_activations_avx512.cpp).
#include <cstdlib>

#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {
namespace {

// The range through the tier's widest pass (both give the same bounds).
void range(const float* x, std::int32_t n, float* lo, float* hi) {
  if (sixteen_lanes())
    quantize_range16(x, n, lo, hi);
  else
    quantize_range8(x, n, lo, hi);
}

void range_fp16(const Half* x, std::int32_t n, float* lo, float* hi) {
  if (sixteen_lanes())
    quantize_range16_fp16(x, n, lo, hi);
  else
    quantize_range8_fp16(x, n, lo, hi);
}

void store_codes(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  if (sixteen_lanes())
    quantize_store16(x, n, out, c);
  else
    quantize_store8(x, n, out, c);
}

// The leading multiple of 16 of n that the 16-lane transposing pass takes (none below tier 140).
std::int32_t sixteen_part(std::int32_t n) { return sixteen_lanes() ? n / 16 * 16 : 0; }

}  // namespace

void store_codes_fp16(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  if (sixteen_lanes())
    store_codes16_fp16(x, n, out, c);
  else
    store_codes8_fp16(x, n, out, c);
}

QuantParams quantize_activations(const float* x, std::int32_t n, std::int8_t* out) {
  float lo = 0.0f, hi = 0.0f;
  range(x, n, &lo, &hi);
  const ActivationCoding c = coding_for_range(lo, hi);
  store_codes(x, n, out, c);
  return c.params;
}

void quantize_with_params(const float* x, std::int32_t n, std::int8_t* out, float scale, std::int32_t zero_point) {
  store_codes(x, n, out, coding_for_params(scale, zero_point));
}

QuantParams quantize_hidden_fp16(const Half* x, std::int32_t n, std::int8_t* out) {
  if (n < 0 || n % 8 != 0) std::abort();
  float lo = 0.0f, hi = 0.0f;
  range_fp16(x, n, &lo, &hi);
  const ActivationCoding c = coding_for_range(lo, hi);
  store_codes_fp16(x, n, out, c);
  return c.params;
}

void activation_range(const float* x, std::int32_t n, float* lo, float* hi) { range(x, n, lo, hi); }

void activation_range_fp16(const Half* x, std::int32_t n, float* lo, float* hi) { range_fp16(x, n, lo, hi); }

QuantParams quantize_transposed(const float* x, std::int32_t cols, std::int32_t rows, std::int8_t* out) {
  const std::int32_t total = rows > 0 && cols > 0 ? rows * cols : 0;
  float lo = 0.0f, hi = 0.0f;
  range(x, total, &lo, &hi);
  const ActivationCoding c = coding_for_range(lo, hi);
  if (total == 0) return c.params;
  const std::int32_t rows16 = sixteen_part(rows);
  const std::int32_t cols16 = sixteen_part(cols);
  if (rows16 > 0 && cols16 > 0) quantize_transposed16(x, cols, rows, rows16, cols16, out, c);
  quantize_transposed8(x, cols, rows, rows16, cols16, out, c);
  return c.params;
}

QuantParams quantize_transposed_fp16(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out) {
  if (rows < 0 || cols < 0 || rows % 4 != 0 || cols % 4 != 0 || (rows * cols) % 8 != 0) std::abort();
  float lo = 0.0f, hi = 0.0f;
  range_fp16(x, rows * cols, &lo, &hi);
  const ActivationCoding c = coding_for_range(lo, hi);
  const std::int32_t rows16 = sixteen_part(rows);
  const std::int32_t cols16 = sixteen_part(cols);
  if (rows16 > 0 && cols16 > 0) quantize_transposed16_fp16(x, cols, rows, rows16, cols16, out, c);
  quantize_transposed8_fp16(x, cols, rows, rows16, cols16, out, c);
  return c.params;
}

}  // namespace qm_engine::native
