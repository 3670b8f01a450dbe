/*
 * Quantises the f32 input and the half-precision hidden state into int8 in scratch, folds each
 * side's quantisation scale into the block's per-row weight scales and offsets in the shared
 * GRU_ROW_FACTORS, then hands everything to the chosen tier's step kernel, which advances the
 * state in place and writes out.
 */
#include "qm-engine/high_quality/gru.hpp"

#include <cstdlib>

#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {

GruWorkspace GRU_WORKSPACE;
GruRowFactors GRU_ROW_FACTORS;

void gru_forward(const GruAttentionBlock& block, const float* x, Half* state, float* out, std::int32_t positions,
                 std::int8_t* scratch) {
  const std::int32_t H = block.hidden;
  const GruStepFn step = SIMD_TIER.kernels ? SIMD_TIER.kernels->gru_step : nullptr;
  if (!step || H <= 0 || H % 8 != 0 || H > kGruMaxHidden || positions < 0 || positions % 8 != 0) std::abort();
  const std::int32_t n = positions * H;
  const std::int32_t rows = 3 * H;
  std::int8_t* x8 = scratch;
  // h8 begins n bytes in, so scratch needs 2n bytes: 72 positions x 72 units gives 5184 + 5184 =
  // 10368.
  std::int8_t* h8 = scratch + n;
  const QuantParams px = quantize_activations(x, n, x8);
  const QuantParams ph = quantize_hidden_fp16(state, n, h8);

  GruRowFactors& f = GRU_ROW_FACTORS;
  for (std::int32_t j = 0; j < rows; ++j) {
    f.input_scale[j] = block.input_scales[j] * px.scale;
    f.recurrent_scale[j] = block.recurrent_scales[j] * ph.scale;
  }
  scale_accumulators(f.input_scale, block.input_row_sums, static_cast<float>(128 - px.zero_point), rows,
                     f.input_offset);
  scale_accumulators(f.recurrent_scale, block.recurrent_row_sums, static_cast<float>(128 - ph.zero_point), rows,
                     f.recurrent_offset);

  // bias_sum holds the reset then update rows (H each); the candidate takes rows 2H..3H-1 of each
  // separate bias.
  step(positions, H, x8, H, h8, H, block.input_weights, block.recurrent_weights, f.input_scale, f.input_offset,
       f.recurrent_scale, f.recurrent_offset, block.bias_sum, block.bias_sum + H, block.input_bias + 2 * H,
       block.recurrent_bias + 2 * H, state, H, out, H);
}

}  // namespace qm_engine::native
