#include <cmath>

#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

alignas(64) float COMBINED_SCALE[kMaxLayerRows];
alignas(64) float ROW_OFFSET[kMaxLayerRows];

const float* row_offsets(const float* bias, const std::int32_t* row_sums, std::int32_t zero_point, std::int32_t n) {
  if (!row_sums || zero_point == 128) return bias;
  if (n > kMaxLayerRows) row_limit_abort(n);
  const float shift = static_cast<float>(128 - zero_point);
  for (std::int32_t i = 0; i < n; ++i) {
    const float factor = shift * COMBINED_SCALE[i];
    const float sum = static_cast<float>(row_sums[i]);
    ROW_OFFSET[i] = bias ? std::fma(sum, factor, bias[i]) : sum * factor;
  }
  return ROW_OFFSET;
}

void scale_accumulators(const float* s, const std::int32_t* v, float x, std::int32_t n, float* out) {
  for (std::int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]) * (x * s[i]);
}

}  // namespace qm_engine::native
