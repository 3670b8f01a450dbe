#pragma once
// Steps shared by the quantised layer drivers (linear layers, pointwise and concatenation
// convolutions): the combined scales of a call, and the tier's kernel members.
#include <cstdint>

#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

// COMBINED_SCALE[n] = s_x * s_w[n] for n < rows (one rounding); more rows than the per-row arrays
// hold stop the process. Returns COMBINED_SCALE.
const float* fill_combined_scales(float activation_scale, const float* weight_scales, std::int32_t rows);

}  // namespace qm_engine::native
