#pragma once
// The GRU over time at the start of every dual-path block: one step per frame at each of the 72
// frequency positions, input = the position's row of the block's activation matrix, hidden state
// kept in half precision between frames.
//
// Gate rows: reset r (0..H-1), update z (H..2H-1), candidate n (2H..3H-1).
//   r = sigmoid(W_ir x + W_hr h + b_ir + b_hr)       z = sigmoid(W_iz x + W_hz h + b_iz + b_hz)
//   n = tanh(W_in x + b_in + r * (W_hn h + b_hn))    h' = (1 - z) * n + z * h
// Both sides are int8 products of the quantised input and the quantised previous state; the
// nonlinearities are rational_sigmoid and rational_tanh with the approximate reciprocal, so all
// three step kernels give the same bits.
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/model.hpp"

namespace qm_engine::native {

// One step kernel: M positions, hidden size H (also the input width). x8 and h8 are the stored int8
// input and state (consumed: the VNNI members turn them into unsigned bytes in place); the combined
// scales s_* and row offsets t_* (3H each) dequantise the sums of each side; bias_r and bias_z are
// the bias sums of the reset and update rows, b_in and b_hn the candidate's input and recurrent
// biases. state (half precision, read and rewritten) and out (f32) receive the new hidden state.
using GruStepFn = void (*)(std::int32_t M, std::int32_t H, std::int8_t* x8, std::int32_t ldx, std::int8_t* h8,
                           std::int32_t ldh, const std::int8_t* w_ih, const std::int8_t* w_hh, const float* s_ih,
                           const float* t_ih, const float* s_hh, const float* t_hh, const float* bias_r,
                           const float* bias_z, const float* b_in, const float* b_hn, Half* state,
                           std::int32_t ld_state, float* out, std::int32_t ldo);

#define QM_DECLARE_GRU_STEP(name)                                                                                   \
  void name(std::int32_t M, std::int32_t H, std::int8_t* x8, std::int32_t ldx, std::int8_t* h8, std::int32_t ldh,  \
            const std::int8_t* w_ih, const std::int8_t* w_hh, const float* s_ih, const float* t_ih,                \
            const float* s_hh, const float* t_hh, const float* bias_r, const float* bias_z, const float* b_in,     \
            const float* b_hn, Half* state, std::int32_t ld_state, float* out, std::int32_t ldo);

QM_DECLARE_GRU_STEP(gru_step_avx2)        // 12 positions x 8 units, 16-bit pairs
QM_DECLARE_GRU_STEP(gru_step_avxvnni)     // 12 positions x 8 units, 256-bit dot products
QM_DECLARE_GRU_STEP(gru_step_avx512vnni)  // 8 positions x 16 units, 512-bit dot products
QM_DECLARE_GRU_STEP(gru_step_avxvnni_evex)  // test build of the tier-130 member (target.hpp)

// Largest hidden size the working storage holds.
inline constexpr std::int32_t kGruMaxHidden = 72;
inline constexpr std::int32_t kGruMaxGroup = 12;

// Working storage of the step kernels, process-wide and rewritten by every call: the input side's
// pre-activations of all three gates and the reset and update values of one group of positions.
struct GruWorkspace {
  alignas(64) float gx[kGruMaxGroup * 3 * kGruMaxHidden];
  alignas(64) float r[kGruMaxGroup * kGruMaxHidden];
  alignas(64) float z[kGruMaxGroup * kGruMaxHidden];
};
extern GruWorkspace GRU_WORKSPACE;

// Per-row factors filled by gru_forward: combined scales and row offsets (no bias) of both sides.
struct GruRowFactors {
  float input_scale[3 * kGruMaxHidden];
  float input_offset[3 * kGruMaxHidden];
  float recurrent_scale[3 * kGruMaxHidden];
  float recurrent_offset[3 * kGruMaxHidden];
};
extern GruRowFactors GRU_ROW_FACTORS;

// One frame of the block's GRU at `positions` positions: x (positions x H f32) in, the half-precision
// state advanced in place, the new state in f32 to out. scratch holds 2 * positions * H bytes. Aborts
// without a message when no tier is chosen or a size is not a multiple of 8.
void gru_forward(const GruAttentionBlock& block, const float* x, Half* state, float* out, std::int32_t positions,
                 std::int8_t* scratch);

}  // namespace qm_engine::native
