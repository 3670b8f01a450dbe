// Plain members of both matrix-product families for every tier, so the tier record has something
// to bind while the tuned SIMD kernels are built. They compute the same exact sums and the same
// epilogue (fused multiply-add, then silu_approx) as the tuned members. The tier kernel files
// replace this file: delete it when they land.
#include <cmath>

#include "qm-engine/native/activation.hpp"
#include "qm-engine/native/qgemm.hpp"
#include "qm-engine/native/tile_layout.hpp"

namespace qm_engine::native {
namespace {

std::int32_t dot(const std::int8_t* W, std::int32_t n, std::int32_t K, const std::int8_t* act) {
  std::int32_t sum = 0;
  for (std::int32_t k = 0; k < K; ++k) sum += static_cast<std::int32_t>(W[tile_index(n, k, K)]) * act[k];
  return sum;
}

void plain_i32(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
               std::int32_t* C, std::int32_t ldc) {
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t n = 0; n < N; ++n) C[static_cast<std::size_t>(m) * ldc + n] = dot(W, n, K, A + m * K);
}

void plain_f32(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
               const float* scale, const float* offset, float* out, std::int32_t ldc, std::int32_t silu) {
  for (std::int32_t c = 0; c < a; ++c) {
    for (std::int32_t n = 0; n < N; ++n) {
      const float sum = static_cast<float>(dot(W, n, K, act + c * K));
      float y = offset ? std::fma(sum, scale[n], offset[n]) : sum * scale[n];
      if (silu) y = silu_approx(y);
      out[static_cast<std::size_t>(c) * ldc + n] = y;
    }
  }
}

}  // namespace

void qgemm_i32_avx2(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                    std::int32_t* C, std::int32_t ldc) {
  plain_i32(M, N, K, A, W, C, ldc);
}
void qgemm_i32_avxvnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                       std::int32_t* C, std::int32_t ldc) {
  plain_i32(M, N, K, A, W, C, ldc);
}
void qgemm_i32_avx512vnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                          std::int32_t* C, std::int32_t ldc) {
  plain_i32(M, N, K, A, W, C, ldc);
}

void qgemm_f32_avx2(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                    const float* scale, const float* offset, float* out, std::int32_t ldc, std::int32_t silu) {
  plain_f32(a, N, K, act, W, scale, offset, out, ldc, silu);
}
void qgemm_f32_avxvnni(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                       const float* scale, const float* offset, float* out, std::int32_t ldc, std::int32_t silu) {
  plain_f32(a, N, K, act, W, scale, offset, out, ldc, silu);
}
void qgemm_f32_avx512vnni(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                          const float* scale, const float* offset, float* out, std::int32_t ldc,
                          std::int32_t silu) {
  plain_f32(a, N, K, act, W, scale, offset, out, ldc, silu);
}

}  // namespace qm_engine::native
