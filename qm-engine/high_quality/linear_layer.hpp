#pragma once
// The quantised linear layers of the dual-path blocks, applied to a float matrix of M tokens of K
// features (row stride K) and quantised as one tensor into the caller's activation scratch (M * K
// bytes; on tiers 130 and 140 it holds the unsigned form afterwards).
//
// linear_residual: out[t * ldo + n] += W x_t + bias (the post-GRU layer and the attention's output
//                  projection, added into the block's activations).
// linear_project:  y[t * ldy + n] = W x_t + bias, then yq = y re-quantised symmetrically: the result
//                  is {absmax / 127, 128} (absmax 0 or NaN counts as 1), yq[t * ldq + n] in
//                  [-127, 127]. The attention's QKV projection.
#include <cstdint>

#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

void linear_residual(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                     float* out, std::int32_t ldo, std::int8_t* scratch);

QuantParams linear_project(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                           std::int8_t* yq, std::int32_t ldq, float* y, std::int32_t ldy, std::int8_t* scratch);

}  // namespace qm_engine::native
