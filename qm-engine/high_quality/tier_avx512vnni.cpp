// Tier 140 (AVX-512 F, BW, VL and VNNI): the int8 matrix members over the 512-bit dot-product skeleton, and
// the tier's record.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/dpbusd_asm.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tier_kernels.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

// The 512-bit dot-product skeleton from qgemm_vnni_core.hpp is included inside the AVX-512 target
// region opened here and closed by QM_END_TARGET.
QM_BEGIN_TARGET(QM_ISA_AVX512)

#include "qm-engine/high_quality/qgemm_vnni_core.hpp"

namespace qm_engine::native {

// Exact 32-bit sums, no epilogue.
QM_TARGET_AVX512 void qgemm_i32_avx512vnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A,
                                           const std::int8_t* W, std::int32_t* C, std::int32_t ldc) {
  // Same shape as the other tiers: the epilogue decides what is written, and vnni512_core::run
  // supplies the sums.
  StoreSums epi{C, ldc};
  vnni512_core::run(M, N, K, A, W, epi);
}

// The sums scaled, offset and optionally passed through silu_approx.
QM_TARGET_AVX512 void qgemm_f32_avx512vnni(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act,
                                           const std::int8_t* W, const float* scale, const float* offset, float* out,
                                           std::int32_t ldc, std::int32_t silu) {
  // silu is an integer flag; any nonzero value enables the SiLU pass.
  StoreFloat epi{{scale, offset}, out, ldc, silu != 0};
  vnni512_core::run(a, N, K, act, W, epi);
}

QM_TARGET_AVX512 void qgemm_f32_add_avx512vnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq,
                                               const std::int8_t* W, const float* cs, const float* off, float* out,
                                               std::int32_t ldo) {
  // AddFloat takes the same scale and offset pair as StoreFloat; only the epilogue type and the
  // stride name differ from the member above.
  AddFloat epi{{cs, off}, out, ldo};
  vnni512_core::run(M, N, K, xq, W, epi);
}

QM_TARGET_AVX512 void qgemm_f32_absmax_avx512vnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq,
                                                  const std::int8_t* W, const float* cs, const float* off, float* y,
                                                  std::int32_t ldy, float* absmax) {
  // The running maximum starts as a 256-bit zero vector, as on the other tiers, and result() is
  // taken only after run has passed every tile to the epilogue.
  StoreFloatAbsmax epi{{cs, off}, y, ldy, _mm256_setzero_ps()};
  vnni512_core::run(M, N, K, xq, W, epi);
  *absmax = epi.result();
}

void qk_scores_avx512vnni(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k, std::int32_t* c,
                          std::int32_t ldc) {
  // K is fixed at kHeadDepth and the call goes through this tier's exact int32 member, so scores
  // take the same VNNI path as other int32 products.
  qgemm_i32_avx512vnni(M, N, kHeadDepth, q, k, c, ldc);
}

// Unlike the two 256-bit tiers, this record lists its passes member by member: the range and code
// passes take the 16-lane versions, the transposes, Winograd, softmax and mask passes the _avx512
// ones, and the FFT pair is rfft_*_avx512.
const TierKernels AVX512VNNI_KERNELS{
    .name = "avx512vnni",
    .code = kTierAvx512Vnni,
    .qgemm_i32 = qgemm_i32_avx512vnni,
    .qgemm_f32 = qgemm_f32_avx512vnni,
    .qgemm_f32_add = qgemm_f32_add_avx512vnni,
    .qgemm_f32_absmax = qgemm_f32_absmax_avx512vnni,
    .gru_step = gru_step_avx512vnni,
    .qk_scores = qk_scores_avx512vnni,
    .fft_forward = rfft_forward_avx512,
    .fft_inverse = rfft_inverse_avx512,
    .passes =
        {
            .activation_range = quantize_range16,
            .activation_range_fp16 = quantize_range16_fp16,
            .activation_codes = quantize_store16,
            .transposed_codes = quantize_transposed_avx512,
            .winograd_input_absmax = winograd_input_absmax_avx512,
            .winograd_input_quantize = winograd_input_quantize_avx512,
            .winograd_output = winograd_output_avx512,
            .softmax_int8 = softmax_int8_avx512,
            .activation_codes_fp16 = store_codes16_fp16,
            .transposed_codes_fp16 = quantize_transposed_fp16_avx512,
            .mask_decode_96x2 = mask_decode_96x2_avx512,
        },
};

}  // namespace qm_engine::native

// Closes the region opened by QM_BEGIN_TARGET(QM_ISA_AVX512).
QM_END_TARGET
