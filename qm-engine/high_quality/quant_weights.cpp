/*
 * Quantises weights to int8 per row, symmetrically, into the tile layout, and sums the rows of
 * such tiles. Each row's scale is its largest magnitude divided by 127, and codes are placed
 * through tile_index.
 */
#include <cmath>
#include <cstring>

#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {

void compute_row_sums(const std::int8_t* w, std::int32_t rows, std::int32_t cols, std::int32_t* out) {
  for (std::int32_t r = 0; r < rows; ++r) {
    std::int32_t sum = 0;
    for (std::int32_t k = 0; k < cols; ++k) sum += w[tile_index(r, k, cols)];
    out[r] = sum;
  }
}

void quantize_weight_rows(const float* w, std::int32_t rows, std::int32_t cols, std::int8_t* out, float* scales) {
  if (cols <= 0) {
    for (std::int32_t r = 0; r < rows; ++r) scales[r] = 1.0f;
    return;
  }
  // The whole tile is zeroed first, so any byte of tile_bytes that tile_index never reaches stays
  // 0.
  std::memset(out, 0, tile_bytes(rows, cols));
  for (std::int32_t r = 0; r < rows; ++r) {
    const float* row = w + static_cast<std::size_t>(r) * cols;
    float m = 0.0f;
    for (std::int32_t k = 0; k < cols; ++k) {
      const float a = std::fabs(row[k]);
      if (a > m) m = a;  // NaN never wins
    }
    // E.g. a largest |w| of 2.54 gives s = 0.02, so 2.54 codes to 127; an all-zero row keeps s =
    // 1.
    const float s = m > 0.0f ? m / 127.0f : 1.0f;
    scales[r] = s;
    for (std::int32_t k = 0; k < cols; ++k) {
      // Limited before the conversion, so NaN and huge values stay defined.
      const float q = std::fmin(std::fmax(std::round(row[k] / s), -127.0f), 127.0f);
      out[tile_index(r, k, cols)] = static_cast<std::int8_t>(q);
    }
  }
}

}  // namespace qm_engine::native
