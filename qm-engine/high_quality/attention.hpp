#pragma once
// Frequency self-attention at the end of every dual-path block: 4 heads of 18 dimensions over the 72
// frequency positions of the current frame, in int8 with int32 scores, a softmax with a fast
// exponential, int8 probabilities on a 1/127 scale, and an output projection added back into the
// block's activation matrix (residual, no normalisation).
//
// The QKV projection's 216 outputs are grouped per head: head h's Q in 54h..54h+17, K in
// 54h+18..54h+35, V in 54h+36..54h+53.
#include <cstdint>

#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/state.hpp"

namespace qm_engine::native {

inline constexpr std::int32_t kAttentionHeads = 4;
inline constexpr std::int32_t kHeadDim = 18;
inline constexpr std::int32_t kHeadDepth = 20;  // 18 rounded up to a multiple of 4
inline constexpr std::int32_t kHeadRows = 24;   // 18 rounded up to the tile height
// The score factor: the float nearest to 0.23570228, one unit in the last place above 1/sqrt(18).
inline constexpr float kScoreFactor = 0.23570228f;

// C[i * ldc + j] = sum_{k < 20} Q[i][k] * K[j][k], exact. Q: M rows of 20 bytes; K: N keys in the
// tile layout with depth 20. The members for tiers 130 and 140 flip the top bits of Q in place.
using QkScoresFn = void (*)(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k, std::int32_t* c,
                            std::int32_t ldc);
void qk_scores_avx2(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k, std::int32_t* c,
                    std::int32_t ldc);
void qk_scores_avxvnni(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k, std::int32_t* c,
                       std::int32_t ldc);
void qk_scores_avx512vnni(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k, std::int32_t* c,
                          std::int32_t ldc);

// Row-wise softmax of int32 scores S (rows x len, stride len) scaled by x, without subtracting the
// row maximum (the exponent is clamped instead), quantised to bytes on the scale a: P = round(a * e_j
// / sum_j e_j). row_scratch (len floats) keeps the last row's exponentials.
void softmax_int8(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x, float* row_scratch,
                  std::int8_t* P, float a);
// The tier members behind it: 8 columns per step, or 16 when the length is a multiple of 8.
void softmax_int8_avx2(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x, float* row_scratch,
                       std::int8_t* P, float a);
void softmax_int8_avx512(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x, float* row_scratch,
                         std::int8_t* P, float a);
using SoftmaxInt8Fn = void (*)(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x, float* row_scratch,
                               std::int8_t* P, float a);

// dst[i] += src[i].
void add_in_place(float* dst, const float* src, std::int32_t n);

// output += W_o * attention(input) + b_o over T positions (the frame passes the same matrix for
// both). scratch1: the projections' quantised input; scratch2: one head's int32 scores, then its
// products with V.
void attention_forward(const LinearLayer& qkv, const LinearLayer& out_proj, const float* input, float* output,
                       AttentionBuffers& buffers, std::int32_t T, std::int8_t* scratch1, std::int32_t* scratch2);

}  // namespace qm_engine::native
