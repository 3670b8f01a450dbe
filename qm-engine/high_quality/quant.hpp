#pragma once
// The engine's number formats: int8 weights with per-row scales and row sums in the tile layout,
// dynamic per-tensor int8 activations (scale and zero point), and the dequantisation epilogue.
//
// A stored activation is q = u8 - 128, with u8 = round(x / s_x) + zp the unsigned code; its real
// value is s_x * (q + 128 - zp). Stored values lie in [-127, 127], except those of
// quantize_hidden_fp16 (and the skip half of the concatenation layers), which reach -128.
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"

namespace qm_engine::native {

// The range of a tensor as the activation quantisers take it: lo = min(0, smallest), hi = max(0,
// largest), NaNs passed over. A layer that writes a tensor can report it, so that its reader skips the
// range pass.
struct ValueRange {
  float lo = 0.0f;
  float hi = 0.0f;
};

// The range of the same values rounded to half precision (nearest even, as the copies are stored):
// rounding is monotonic, so the bounds are the rounded bounds.
ValueRange half_range(ValueRange r);

// The range a writer reported (known), or else the range read from the n values.
ValueRange range_of(const float* x, std::int32_t n, const ValueRange* known);
ValueRange range_of_fp16(const Half* x, std::int32_t n, const ValueRange* known);

struct QuantParams {
  float scale = 0.0f;       // s_x
  std::int32_t zero_point = 0;  // zp, 0..255
};

// Rows of the largest layer; the per-row arrays below hold this many values.
inline constexpr std::int32_t kMaxLayerRows = 216;

// Per-row factors of the current layer call, rewritten by every layer driver: the combined scale
// cs[row] = s_x * s_w[row], and the row offsets written by row_offsets.
extern float COMBINED_SCALE[kMaxLayerRows];
extern float ROW_OFFSET[kMaxLayerRows];

// out[r] = sum of row r of an R x K tile-layout matrix.
void compute_row_sums(const std::int8_t* w, std::int32_t rows, std::int32_t cols, std::int32_t* out);

// Symmetric per-row quantisation of a row-major f32 matrix into the tile layout (fill rows and
// columns written as 0): scale = max|w| / 127 (1.0 for a zero row), q = w / scale rounded half away
// from zero, limited to [-127, 127]. out must hold tile_bytes(rows, cols) bytes.
void quantize_weight_rows(const float* w, std::int32_t rows, std::int32_t cols, std::int8_t* out, float* scales);

// Range, then codes. On tiers 120 and 130: groups of 8 by one fused multiply-add and nearest-even
// rounding, the last n mod 8 values by halves-away rounding; on tier 140: groups of 16, the last
// partial group under a lane mask in the same fused form.
QuantParams quantize_activations(const float* x, std::int32_t n, std::int8_t* out);
void quantize_with_params(const float* x, std::int32_t n, std::int8_t* out, float scale, std::int32_t zero_point);

// fp16 input, n a multiple of 8 (else the process aborts); codes in [-128, 127].
QuantParams quantize_hidden_fp16(const Half* x, std::int32_t n, std::int8_t* out);

// R x C matrix (element (r, c) at r * C + c) stored transposed: out[c * R + r]. Whole 4 x 4 blocks
// round the product and the sum separately; values outside them round halves away from zero.
QuantParams quantize_transposed(const float* x, std::int32_t cols, std::int32_t rows, std::int8_t* out);

// fp16 form: R and C multiples of 4 and R * C a multiple of 8 (else the process aborts); 4 x 4
// blocks in the fused form. With range, the range of x is taken from there instead of read.
QuantParams quantize_transposed_fp16(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                     const ValueRange* range = nullptr);

// The row offsets of a layer call from COMBINED_SCALE: the bias itself (possibly null) when there
// are no row sums or zp is 128, else ROW_OFFSET with
//   off[n] = fma(float(rowsum[n]), (128 - zp) * cs[n], bias[n])   (or the product alone without bias).
// More than kMaxLayerRows rows stop the process with a message.
const float* row_offsets(const float* bias, const std::int32_t* row_sums, std::int32_t zero_point, std::int32_t n);

// out[i] = float(v[i]) * (x * s[i]).
void scale_accumulators(const float* s, const std::int32_t* v, float x, std::int32_t n, float* out);

// Stops the process: a matrix product was handed a row or column count that breaks the 8 x 8 tile.
[[noreturn]] void tile_abort();

// Stops the process: a layer of `rows` rows does not fit the per-row arrays.
[[noreturn]] void row_limit_abort(std::int32_t rows);

}  // namespace qm_engine::native
