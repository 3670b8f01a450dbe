/*
 * Fills COMBINED_SCALE with the activation scale times each row's weight scale, aborting before
 * any write when rows exceed kMaxLayerRows.
 */
#include "qm-engine/high_quality/layer_scales.hpp"

namespace qm_engine::native {

const float* fill_combined_scales(float activation_scale, const float* weight_scales, std::int32_t rows) {
  if (rows > kMaxLayerRows) row_limit_abort(rows);
  for (std::int32_t n = 0; n < rows; ++n) COMBINED_SCALE[n] = activation_scale * weight_scales[n];
  return COMBINED_SCALE;
}

}  // namespace qm_engine::native
