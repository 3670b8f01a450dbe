// Tier 120 (AVX2 and FMA): the int8 matrix members over the AVX2 skeleton, and the tier's record.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/kernel_scratch.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tier_kernels.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

// The AVX2 skeleton header is included between this macro and QM_END_TARGET, so its code and the
// members below fall in the same AVX2 target region.
QM_BEGIN_TARGET(QM_ISA_AVX2)

#include "qm-engine/high_quality/qgemm_avx2_core.hpp"

namespace qm_engine::native {

// Exact 32-bit sums, no epilogue.
QM_TARGET_AVX2 void qgemm_i32_avx2(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                                   std::int32_t* C, std::int32_t ldc) {
  // Each matrix member differs only in its epilogue: it builds one over its output and stride and
  // hands it to the same skeleton run, which passes the tile sums to it.
  StoreSums epi{C, ldc};
  avx2_core::run(M, N, K, A, W, epi);
}

// The sums scaled, offset and optionally passed through silu_approx.
QM_TARGET_AVX2 void qgemm_f32_avx2(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act,
                                   const std::int8_t* W, const float* scale, const float* offset, float* out,
                                   std::int32_t ldc, std::int32_t silu) {
  // Any nonzero silu turns the SiLU pass on.
  StoreFloat epi{{scale, offset}, out, ldc, silu != 0};
  avx2_core::run(a, N, K, act, W, epi);
}

QM_TARGET_AVX2 void qgemm_f32_add_avx2(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq,
                                       const std::int8_t* W, const float* cs, const float* off, float* out,
                                       std::int32_t ldo) {
  AddFloat epi{{cs, off}, out, ldo};
  avx2_core::run(M, N, K, xq, W, epi);
}

QM_TARGET_AVX2 void qgemm_f32_absmax_avx2(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq,
                                          const std::int8_t* W, const float* cs, const float* off, float* y,
                                          std::int32_t ldy, float* absmax) {
  // The running largest magnitude starts at eight zero lanes, a neutral start since magnitudes are
  // never negative.
  StoreFloatAbsmax epi{{cs, off}, y, ldy, _mm256_setzero_ps()};
  // result() is read only after run has fed every tile through the epilogue, so the value covers
  // the whole output.
  avx2_core::run(M, N, K, xq, W, epi);
  *absmax = epi.result();
}

// Attention scores are the exact int32 product with the depth fixed at kHeadDepth, so callers pass
// only the row and column counts.
void qk_scores_avx2(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k, std::int32_t* c,
                    std::int32_t ldc) {
  qgemm_i32_avx2(M, N, kHeadDepth, q, k, c, ldc);
}

// Only the matrix members, gru_step_avx2 and the AVX2 FFT pair are tier-specific here; the
// element-wise passes are the shared 8-lane set.
const TierKernels AVX2_KERNELS{
    .name = "avx2",
    .code = kTierAvx2,
    .qgemm_i32 = qgemm_i32_avx2,
    .qgemm_f32 = qgemm_f32_avx2,
    .qgemm_f32_add = qgemm_f32_add_avx2,
    .qgemm_f32_absmax = qgemm_f32_absmax_avx2,
    .gru_step = gru_step_avx2,
    .qk_scores = qk_scores_avx2,
    .fft_forward = rfft_forward_avx2,
    .fft_inverse = rfft_inverse_avx2,
    .passes = EIGHT_LANE_PASSES,
};

}  // namespace qm_engine::native

QM_END_TARGET
