/*
 * Wraps the tier's int8 product with float output. Each entry quantises its input once into
 * scratch: qlinear from floats, qlinear_half from half values, and qlinear_concat from float
 * activations joined channel-wise to a half skip map. The shared helper product then folds the
 * input scale into the per-row weight scales and builds per-row offsets before calling qgemm_f32.
 * That call consumes the quantised bytes in scratch.
 */
#include "qm-engine/high_quality/pointwise.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "qm-engine/high_quality/layer_scales.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {

namespace {

void product(std::int32_t M, std::int32_t N, std::int32_t K, const QuantParams& p, const std::int8_t* weights,
             const float* weight_scales, const std::int32_t* row_sums, const float* bias, float* out, std::int32_t ldc,
             std::int8_t* scratch, std::int32_t silu) {
  // Multiplies the N per-row weight scales by the activation scale; qgemm_f32 reads the result
  // from COMBINED_SCALE, so this step must run before it.
  fill_combined_scales(p.scale, weight_scales, N);
  // Per-row offsets from the bias, the weight row sums and the zero point, so that the product can
  // work on the raw codes.
  const float* off = row_offsets(bias, row_sums, p.zero_point, N);
  // silu != 0 applies silu_approx to each output; only qlinear_concat passes 1.
  SIMD_TIER.kernels->qgemm_f32(M, N, K, scratch, weights, COMBINED_SCALE, off, out, ldc, silu);
}

}  // namespace

void qlinear(std::int32_t M, std::int32_t N, std::int32_t K, const float* input, const std::int8_t* weights,
             const float* weight_scales, const std::int32_t* row_sums, const float* bias, float* out, std::int32_t ldc,
             std::int8_t* scratch) {
  const QuantParams p = quantize_transposed(input, M, K, scratch);
  product(M, N, K, p, weights, weight_scales, row_sums, bias, out, ldc, scratch, 0);
}

void qlinear_half(std::int32_t M, std::int32_t N, std::int32_t K, const Half* input, const std::int8_t* weights,
                  const float* weight_scales, const std::int32_t* row_sums, const float* bias, float* out,
                  std::int32_t ldc, std::int8_t* scratch, const ValueRange* input_range) {
  const QuantParams p = quantize_transposed_fp16(input, M, K, scratch, input_range);
  product(M, N, K, p, weights, weight_scales, row_sums, bias, out, ldc, scratch, 0);
}

void qlinear_concat(std::int32_t M, std::int32_t N, std::int32_t h, const float* activations, const Half* skip,
                    const std::int8_t* weights, const float* weight_scales, const std::int32_t* row_sums,
                    const float* bias, float* out, std::int32_t ldc, std::int8_t* scratch, ConcatRanges ranges) {
  // The product M * h is checked in 64 bits, so a value that overflows 32 bits cannot slip past
  // the multiple-of-8 test; any failure ends the process without a message.
  if (M < 0 || h < 0 || h % 8 != 0 || (static_cast<std::int64_t>(M) * h) % 8 != 0) std::abort();
  const std::int32_t values = M * h;
  const ValueRange x = range_of(activations, values, ranges.activations);
  const ValueRange s = range_of_fp16(skip, values, ranges.skip);
  // One coding covers both inputs, built from the union of their ranges: activations in [-1, 3]
  // and a skip map in [-2, 2] give one coding for [-2, 3].
  const ActivationCoding c = coding_for_range(std::min(x.lo, s.lo), std::max(x.hi, s.hi));
  for (std::int32_t m = 0; m < M; ++m) {
    // Each position's vector is 2h bytes, h activation codes followed by h skip codes, which
    // matches the depth 2h of the product below.
    std::int8_t* vector = scratch + static_cast<std::size_t>(m) * 2 * h;
    const std::size_t row = static_cast<std::size_t>(m) * h;
    quantize_with_params(activations + row, h, vector, c.params.scale, c.params.zero_point);
    store_codes_fp16(skip + row, h, vector + h, c);
  }
  product(M, N, 2 * h, c.params, weights, weight_scales, row_sums, bias, out, ldc, scratch, 1);
}

void pointwise_conv(const ConvLayer& layer, const float* input, float* output, std::int32_t L, std::int8_t* scratch) {
  // ldc = layer.out, so each of the L output rows holds one position's layer.out channels.
  qlinear(L, layer.out, layer.in, input, layer.weights, layer.weight_scales, layer.row_sums, layer.bias, output,
          layer.out, scratch);
}

void concat_pointwise_conv(const ConvLayer& layer, const float* activations, const Half* skip, float* output,
                           std::int32_t L, std::int8_t* scratch, ConcatRanges ranges) {
  // layer.in is the concatenated width, so each half has layer.in / 2 channels; a half that is not
  // a multiple of 8 aborts inside qlinear_concat.
  qlinear_concat(L, layer.out, layer.in / 2, activations, skip, layer.weights, layer.weight_scales, layer.row_sums,
                 layer.bias, output, layer.out, scratch, ranges);
}

}  // namespace qm_engine::native
