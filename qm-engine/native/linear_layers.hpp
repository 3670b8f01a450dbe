#pragma once
// The two drivers of the blocks' quantised linear layers (72 tokens of 72 features): the input is
// quantised as one tensor, and the int8 product and its dequantisation run fused in one kernel pass
// of the tier (qgemm_fused.hpp).
//
// linear_residual: out[t * ldo + n] += (W x_t + bias)[n]     (post-GRU layer, attention output)
// linear_project:  y[t * ldy + n] = (W x_t + bias)[n], and yq the same re-quantised symmetrically:
//                  scale = max|y| / 127 (1/127 when y is all zero), zero point 128.
#include <cstdint>

#include "qm-engine/native/model.hpp"
#include "qm-engine/native/quant.hpp"

namespace qm_engine::native {

// scratch holds M * K bytes: the quantised input (on tiers 130 and 140 left with top bits flipped).
void linear_residual(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                     float* out, std::int32_t ldo, std::int8_t* scratch);

QuantParams linear_project(std::int32_t M, std::int32_t N, std::int32_t K, const float* x, const LinearLayer& layer,
                           std::int8_t* yq, std::int32_t ldq, float* y, std::int32_t ldy, std::int8_t* scratch);

}  // namespace qm_engine::native
