/*
 * Both entry points quantise x into the caller's scratch, fill the shared COMBINED_SCALE and row
 * offsets, then call the selected tier's kernel. linear_project also takes the kernel's absolute
 * maximum and re-quantises y into yq with it.
 */
#include "qm-engine/high_quality/linear_layer.hpp"

#include <cmath>
#include <cstddef>

#include "qm-engine/high_quality/layer_scales.hpp"
#include "qm-engine/high_quality/qgemm_fused.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {

namespace {

// Quantises x and fills the combined scales and row offsets: returns the offsets (or null).
const float* prepare(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                     std::int8_t* scratch) {
  // A non-positive M or K gives n = 0, so nothing is quantised.
  const std::int32_t n = M > 0 && K > 0 ? M * K : 0;
  const QuantParams p = quantize_activations(x, n, scratch);
  fill_combined_scales(p.scale, layer.weight_scales, N);
  return row_offsets(layer.bias, layer.row_sums, p.zero_point, N);
}

}  // namespace

void linear_residual(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                     float* out, std::int32_t ldo, std::int8_t* scratch) {
  const float* off = prepare(M, N, K, x, layer, scratch);
  // The kernel reads COMBINED_SCALE as prepare just filled it; no other fill may come between the
  // two calls.
  SIMD_TIER.kernels->qgemm_f32_add(M, N, K, scratch, layer.weights, COMBINED_SCALE, off, out, ldo);
}

QuantParams linear_project(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                           std::int8_t* yq, std::int32_t ldq, float* y, std::int32_t ldy, std::int8_t* scratch) {
  const float* off = prepare(M, N, K, x, layer, scratch);
  float absmax = 0.0f;
  SIMD_TIER.kernels->qgemm_f32_absmax(M, N, K, scratch, layer.weights, COMBINED_SCALE, off, y, ldy, &absmax);
  // Keeps the scale finite and non-zero: absmax 254 gives scale 2, absmax 0 gives 1/127.
  if (absmax == 0.0f || std::isnan(absmax)) absmax = 1.0f;
  const float scale = absmax / 127.0f;
  if (M > 0 && N > 0) {
    // Equal strides let one call cover every row, gaps included: M = 3, N = 4, ldy = 6 quantises
    // 16 values, ending at row 2, column 3.
    if (ldq == ldy) {
      // One pass up to the last written value: never past the end of a tightly sized y.
      quantize_with_params(y, (M - 1) * ldy + N, yq, scale, 128);
    } else {
      // Different strides need one call per row.
      for (std::int32_t t = 0; t < M; ++t)
        quantize_with_params(y + static_cast<std::ptrdiff_t>(t) * ldy, N, yq + static_cast<std::ptrdiff_t>(t) * ldq,
                             scale, 128);
    }
  }
  // The zero point 128 matches the one passed to quantize_with_params above.
  return {scale, 128};
}

}  // namespace qm_engine::native
