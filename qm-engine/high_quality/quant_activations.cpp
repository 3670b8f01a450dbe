// The activation quantisers: parameters from the range, then the codes through the passes of the tier's
// record (the 8-lane forms in quant_activations_avx2.cpp, the 16-lane ones in quant_activations_avx512.cpp).
#include <cstdlib>

#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {
namespace {

// The range through the tier's widest pass (every width gives the same bounds).
void range(const float* x, std::int32_t n, float* lo, float* hi) { chosen_kernels().passes.activation_range(x, n, lo, hi); }

// The same dispatch as range, over half-precision input, through the chosen tier's pass.
void range_fp16(const Half* x, std::int32_t n, float* lo, float* hi) {
  chosen_kernels().passes.activation_range_fp16(x, n, lo, hi);
}

// Writes one code per value with coding c, through the chosen tier's pass.
void store_codes(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  chosen_kernels().passes.activation_codes(x, n, out, c);
}

}  // namespace

// Kept outside the anonymous namespace because it is one of the steps shared with the layer
// drivers, as declared in quant_coding.hpp.
void store_codes_fp16(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c) {
  chosen_kernels().passes.activation_codes_fp16(x, n, out, c);
}

// A range the caller already knows is returned as it is, which skips the scan of x; otherwise the
// scan's range includes 0.
ValueRange range_of(const float* x, std::int32_t n, const ValueRange* known) {
  if (known) return *known;
  ValueRange r;
  range(x, n, &r.lo, &r.hi);
  return r;
}

ValueRange range_of_fp16(const Half* x, std::int32_t n, const ValueRange* known) {
  if (known) return *known;
  ValueRange r;
  range_fp16(x, n, &r.lo, &r.hi);
  return r;
}

// The range comes first because the coding needs c.inv and c.offset from the whole range, so x is
// read twice. E.g. lo = -1, hi = 3 gives scale 4/255, zero_point round(63.75) = 64 and offset -64.
QuantParams quantize_activations(const float* x, std::int32_t n, std::int8_t* out) {
  float lo = 0.0f, hi = 0.0f;
  range(x, n, &lo, &hi);
  const ActivationCoding c = coding_for_range(lo, hi);
  store_codes(x, n, out, c);
  return c.params;
}

// Uses the caller's parameters, so no range scan is made.
void quantize_with_params(const float* x, std::int32_t n, std::int8_t* out, float scale, std::int32_t zero_point) {
  store_codes(x, n, out, coding_for_params(scale, zero_point));
}

QuantParams quantize_hidden_fp16(const Half* x, std::int32_t n, std::int8_t* out) {
  // The fp16 passes take n as a multiple of 8, with no scalar tail; any other n, or a negative
  // one, aborts.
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
  // The product is formed only when both dimensions are positive; any other shape counts as empty.
  const std::int32_t total = rows > 0 && cols > 0 ? rows * cols : 0;
  float lo = 0.0f, hi = 0.0f;
  range(x, total, &lo, &hi);
  const ActivationCoding c = coding_for_range(lo, hi);
  // An empty map has nothing to write, so the transposed pass is skipped, but the parameters are
  // still returned.
  if (total == 0) return c.params;
  chosen_kernels().passes.transposed_codes(x, cols, rows, out, c);
  return c.params;
}

QuantParams quantize_transposed_fp16(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                     const ValueRange* range) {
  // The fp16 transposed passes work in whole 4 x 4 blocks with no scalar tail, so rows and cols
  // must be multiples of 4; the product must be a multiple of 8 for the fp16 range pass.
  if (rows < 0 || cols < 0 || rows % 4 != 0 || cols % 4 != 0 || (rows * cols) % 8 != 0) std::abort();
  // A known range skips the scan.
  const ValueRange r = range_of_fp16(x, rows * cols, range);
  const ActivationCoding c = coding_for_range(r.lo, r.hi);
  chosen_kernels().passes.transposed_codes_fp16(x, cols, rows, out, c);
  return c.params;
}

}  // namespace qm_engine::native
