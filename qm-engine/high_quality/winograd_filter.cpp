/*
 * Turns a layer's quantised kernel-3 weights into the four Winograd weight matrices. It
 * dequantises every row into float, applies the F(2,3) filter transform to each output and input
 * channel pair, and requantises each of the four matrices by rows. scratch must hold c_out * 3 *
 * c_in floats for g, followed by 4 * c_out * c_in for u.
 */
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {

void winograd_filter_transform(const std::int8_t* kernel, const float* scales, std::int32_t c_out,
                               std::int32_t c_in, std::int8_t* const weights_out[4], float* const scales_out[4],
                               float* scratch) {
  // In g each row keeps the three taps of input channel i together at 3i to 3i + 2.
  const std::int32_t depth = 3 * c_in;
  const std::size_t plane = static_cast<std::size_t>(c_out) * c_in;
  float* g = scratch;
  float* u = scratch + static_cast<std::size_t>(c_out) * depth;
  for (std::int32_t o = 0; o < c_out; ++o)
    for (std::int32_t j = 0; j < depth; ++j)
      g[static_cast<std::size_t>(o) * depth + j] = static_cast<float>(kernel[tile_index(o, j, depth)]) * scales[o];
  for (std::int32_t o = 0; o < c_out; ++o) {
    for (std::int32_t i = 0; i < c_in; ++i) {
      const float* taps = g + static_cast<std::size_t>(o) * depth + 3 * i;
      const float g0 = taps[0], g1 = taps[1], g2 = taps[2];
      const std::size_t at = static_cast<std::size_t>(o) * c_in + i;
      u[at] = g0;
      // Taps 1, 2, 3 give U = 1, (1 + 2 + 3) / 2 = 3, (1 - 2 + 3) / 2 = 1 and 3.
      u[plane + at] = ((g0 + g1) + g2) * 0.5f;
      u[2 * plane + at] = ((g0 - g1) + g2) * 0.5f;
      u[3 * plane + at] = g2;
    }
  }
  for (int t = 0; t < 4; ++t) quantize_weight_rows(u + t * plane, c_out, c_in, weights_out[t], scales_out[t]);
}

}  // namespace qm_engine::native
