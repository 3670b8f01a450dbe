// Tier 130 (AVX-VNNI): the int8 matrix members over the 256-bit dot-product skeleton, and the tier's record.
// Also built with the EVEX dot product for tests (target.hpp): that copy's names end in _evex.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/dpbusd_asm.hpp"
#include "qm-engine/high_quality/qgemm_evex.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tier_kernels.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

// The 256-bit dot-product skeleton shares qgemm_vnni_core.hpp with tier 140 but is reached here
// through vnni256_core, inside the AVX-VNNI target region.
QM_BEGIN_TARGET(QM_ISA_AVXVNNI)

#include "qm-engine/high_quality/qgemm_vnni_core.hpp"

namespace qm_engine::native {

// Exact 32-bit sums, no epilogue.
QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(qgemm_i32_avxvnni)(std::int32_t M, std::int32_t N, std::int32_t K,
                                                          std::int8_t* A, const std::int8_t* W, std::int32_t* C,
                                                          std::int32_t ldc) {
  // Every member's name goes through QM_AVXVNNI_NAME, so the test copy built with the EVEX dot
  // product defines _evex names instead and the two copies never share a symbol; any new member
  // needs the same wrapping.
  StoreSums epi{C, ldc};
  vnni256_core::run(M, N, K, A, W, epi);
}

// The sums scaled, offset and optionally passed through silu_approx.
QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(qgemm_f32_avxvnni)(std::int32_t a, std::int32_t N, std::int32_t K,
                                                          std::int8_t* act, const std::int8_t* W, const float* scale,
                                                          const float* offset, float* out, std::int32_t ldc,
                                                          std::int32_t silu) {
  // Any nonzero silu enables the SiLU pass.
  StoreFloat epi{{scale, offset}, out, ldc, silu != 0};
  vnni256_core::run(a, N, K, act, W, epi);
}

QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(qgemm_f32_add_avxvnni)(std::int32_t M, std::int32_t N, std::int32_t K,
                                                              std::int8_t* xq, const std::int8_t* W, const float* cs,
                                                              const float* off, float* out, std::int32_t ldo) {
  // AddFloat writes into out through the same scale and offset pair; the run call is the only
  // tier-specific step.
  AddFloat epi{{cs, off}, out, ldo};
  vnni256_core::run(M, N, K, xq, W, epi);
}

QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(qgemm_f32_absmax_avxvnni)(std::int32_t M, std::int32_t N, std::int32_t K,
                                                                 std::int8_t* xq, const std::int8_t* W, const float* cs,
                                                                 const float* off, float* y, std::int32_t ldy,
                                                                 float* absmax) {
  // The magnitude starts at zero lanes and result() is taken only once run has passed every tile
  // to the epilogue.
  StoreFloatAbsmax epi{{cs, off}, y, ldy, _mm256_setzero_ps()};
  vnni256_core::run(M, N, K, xq, W, epi);
  *absmax = epi.result();
}

void QM_AVXVNNI_NAME(qk_scores_avxvnni)(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k,
                                        std::int32_t* c, std::int32_t ldc) {
  // Calls the wrapped int32 member, so in the _evex copy the scores also come from that copy's
  // sums.
  QM_AVXVNNI_NAME(qgemm_i32_avxvnni)(M, N, kHeadDepth, q, k, c, ldc);
}

// QM_AVXVNNI_RECORD gives the record its name, which changes in the EVEX test build like the
// members'. The FFT pair and element-wise passes are the AVX2 ones, so only the matrix members and
// gru_step differ from tier 120.
const TierKernels QM_AVXVNNI_RECORD{
    .name = "avxvnni",
    .code = kTierAvxVnni,
    .qgemm_i32 = QM_AVXVNNI_NAME(qgemm_i32_avxvnni),
    .qgemm_f32 = QM_AVXVNNI_NAME(qgemm_f32_avxvnni),
    .qgemm_f32_add = QM_AVXVNNI_NAME(qgemm_f32_add_avxvnni),
    .qgemm_f32_absmax = QM_AVXVNNI_NAME(qgemm_f32_absmax_avxvnni),
    .gru_step = QM_AVXVNNI_NAME(gru_step_avxvnni),
    .qk_scores = QM_AVXVNNI_NAME(qk_scores_avxvnni),
    .fft_forward = rfft_forward_avx2,
    .fft_inverse = rfft_inverse_avx2,
    .passes = EIGHT_LANE_PASSES,
};

}  // namespace qm_engine::native

// Ends the AVX-VNNI target region.
QM_END_TARGET
