#pragma once
// The plain int8 products on whole activation maps: the frequency linear layers, the pointwise
// (kernel-1) convolutions and the decoder's concatenation convolutions, each one quantisation of
// its input per call followed by the tier's qgemm_f32 (kernel B).
//
// qlinear / qlinear_half: the input is K rows of M values (element (k, m) at k * M + m); the
//   transposing quantiser turns it into M vectors of K bytes, so out[m * ldc + n] = cs[n] * sum_k
//   W[n][k] q[m][k] + off[n]. A channel-major map read this way comes out position-major.
// qlinear_concat: M positions of X (float, [M][h]) and skip S (half, [M][h]) joined channel-wise
//   under one pair of quantisation parameters (the skip half reaches -128), then qgemm_f32 with
//   depth 2h and SiLU.
// The quantised input goes to scratch (M * K bytes); the call consumes it.
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

void qlinear(std::int32_t M, std::int32_t N, std::int32_t K, const float* input, const std::int8_t* weights,
             const float* weight_scales, const std::int32_t* row_sums, const float* bias, float* out, std::int32_t ldc,
             std::int8_t* scratch);

// input_range: the input's range when its writer reported it (else it is read).
void qlinear_half(std::int32_t M, std::int32_t N, std::int32_t K, const Half* input, const std::int8_t* weights,
                  const float* weight_scales, const std::int32_t* row_sums, const float* bias, float* out,
                  std::int32_t ldc, std::int8_t* scratch, const ValueRange* input_range = nullptr);

// Ends the process (no message) when M * h or h is not a multiple of 8. The known ranges of the
// activations and of the skip map (as stored, in half precision), when given, stand for their range
// passes; ranges.activations or ranges.skip may be null.
struct ConcatRanges {
  const ValueRange* activations = nullptr;
  const ValueRange* skip = nullptr;
};
void qlinear_concat(std::int32_t M, std::int32_t N, std::int32_t h, const float* activations, const Half* skip,
                    const std::int8_t* weights, const float* weight_scales, const std::int32_t* row_sums,
                    const float* bias, float* out, std::int32_t ldc, std::int8_t* scratch, ConcatRanges ranges = {});

// qlinear over L positions of a channel-major [C_in][L] map into a position-major [L][C_out] map.
void pointwise_conv(const ConvLayer& layer, const float* input, float* output, std::int32_t L, std::int8_t* scratch);

// qlinear_concat of the position-major activations [L][C_in / 2] and skip map [L][C_in / 2].
void concat_pointwise_conv(const ConvLayer& layer, const float* activations, const Half* skip, float* output,
                           std::int32_t L, std::int8_t* scratch, ConcatRanges ranges = {});

}  // namespace qm_engine::native
