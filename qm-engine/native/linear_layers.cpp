/*
 * Drives the quantised linear layers: prepare quantises x as one tensor into scratch, writes the
 * activation scale times each row's weight scale into COMBINED_SCALE and gets row offsets from the
 * bias, row sums and zero point. The fused kernel of the current SIMD tier then dequantises every
 * product into out or y. linear_project also re-quantises y with a scale taken from its absolute
 * maximum.
 */
#include "qm-engine/native/linear_layers.hpp"

#include <cmath>

#include "qm-engine/native/qgemm_fused.hpp"
#include "qm-engine/native/simd_tier.hpp"

namespace qm_engine::native {
namespace {

// Steps shared by both drivers: quantise x, fill the combined scales, return the row offsets.
const float* prepare(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                     std::int8_t* scratch) {
  // Guards COMBINED_SCALE, which the loop below fills for all N rows.
  if (N > kMaxLayerRows) row_limit_abort(N);
  const QuantParams p = quantize_activations(x, M * K, scratch);
  for (std::int32_t n = 0; n < N; ++n) COMBINED_SCALE[n] = p.scale * layer.weight_scales[n];
  return row_offsets(layer.bias, layer.row_sums, p.zero_point, N);
}

}  // namespace

void linear_residual(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                     float* out, std::int32_t ldo, std::int8_t* scratch) {
  const float* off = prepare(M, N, K, x, layer, scratch);
  qgemm_f32_add_for(SIMD_TIER.code)(M, N, K, scratch, layer.weights, COMBINED_SCALE, off, out, ldo);
}

QuantParams linear_project(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                           std::int8_t* yq, std::int32_t ldq, float* y, std::int32_t ldy, std::int8_t* scratch) {
  const float* off = prepare(M, N, K, x, layer, scratch);
  float absmax = 0.0f;
  qgemm_f32_absmax_for(SIMD_TIER.code)(M, N, K, scratch, layer.weights, COMBINED_SCALE, off, y, ldy, &absmax);
  // An all-zero or NaN maximum becomes 1, so the scale is 1/127 rather than 0.
  if (absmax == 0.0f || std::isnan(absmax)) absmax = 1.0f;
  const float scale = absmax / 127.0f;
  // With equal strides the block is contiguous and goes in one call, padding columns included;
  // otherwise it goes row by row, N values each.
  if (ldq == ldy) {
    quantize_with_params(y, M * ldy, yq, scale, 128);
  } else {
    for (std::int32_t t = 0; t < M; ++t)
      quantize_with_params(y + static_cast<std::ptrdiff_t>(t) * ldy, N, yq + static_cast<std::ptrdiff_t>(t) * ldq,
                           scale, 128);
  }
  return {scale, 128};
}

}  // namespace qm_engine::native
