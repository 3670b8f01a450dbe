#pragma once
// The two int8 matrix-product families that the tier record binds, and their per-tier members.
//
// qgemm_i32: C[m][n] = sum_k W[n][k] * A[m][k], exact 32-bit sums, element (m, n) at m * ldc + n.
// qgemm_f32: out[c * ldc + n] = f(scale[n] * sum_k W[n][k] * act[c][k] + offset[n]), f = identity or
//            silu_approx (silu != 0); offset may be null.
// W is in the 8-row tile layout (tile_layout.hpp). The dot-product members (130, 140) rewrite the
// activation bytes in place: callers treat the activation buffer as used up by the call.
#include <cstdint>

namespace qm_engine::native {

using QgemmI32Fn = void (*)(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                            std::int32_t* C, std::int32_t ldc);
using QgemmF32Fn = void (*)(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                            const float* scale, const float* offset, float* out, std::int32_t ldc,
                            std::int32_t silu);

void qgemm_i32_avx2(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                    std::int32_t* C, std::int32_t ldc);
void qgemm_i32_avxvnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                       std::int32_t* C, std::int32_t ldc);
void qgemm_i32_avx512vnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                          std::int32_t* C, std::int32_t ldc);

void qgemm_f32_avx2(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                    const float* scale, const float* offset, float* out, std::int32_t ldc, std::int32_t silu);
void qgemm_f32_avxvnni(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                       const float* scale, const float* offset, float* out, std::int32_t ldc, std::int32_t silu);
void qgemm_f32_avx512vnni(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                          const float* scale, const float* offset, float* out, std::int32_t ldc,
                          std::int32_t silu);

}  // namespace qm_engine::native
