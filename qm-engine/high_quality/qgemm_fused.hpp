#pragma once
// The fused float-output kernels behind the linear layers of the blocks (linear_residual,
// linear_project): the int8 product and its dequantisation in one pass, one member per tier.
//
// qgemm_f32_add:    out[t * ldo + n] += fma(float(acc[t][n]), cs[n], off[n])
// qgemm_f32_absmax: y[t * ldy + n]    = fma(float(acc[t][n]), cs[n], off[n]); *absmax = the largest
//                   magnitude written (0 when nothing is written; NaN values are left out).
// Without off the value is float(acc) * cs. acc[t][n] = sum_k W[n][k] * xq[t][k], xq M vectors of K
// bytes (row stride K), W in the tile layout. The dot-product members (130, 140) flip the top bit of
// every byte of xq in place.
#include <cstdint>

namespace qm_engine::native {

using QgemmF32AddFn = void (*)(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq, const std::int8_t* W,
                               const float* cs, const float* off, float* out, std::int32_t ldo);
using QgemmF32AbsmaxFn = void (*)(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq, const std::int8_t* W,
                                  const float* cs, const float* off, float* y, std::int32_t ldy, float* absmax);

#define QM_DECLARE_FUSED_MEMBERS(suffix)                                                                              \
  void qgemm_f32_add_##suffix(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq, const std::int8_t* W,  \
                              const float* cs, const float* off, float* out, std::int32_t ldo);                       \
  void qgemm_f32_absmax_##suffix(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq,                     \
                                 const std::int8_t* W, const float* cs, const float* off, float* y, std::int32_t ldy, \
                                 float* absmax);

QM_DECLARE_FUSED_MEMBERS(avx2)
QM_DECLARE_FUSED_MEMBERS(avxvnni)
QM_DECLARE_FUSED_MEMBERS(avx512vnni)

}  // namespace qm_engine::native
