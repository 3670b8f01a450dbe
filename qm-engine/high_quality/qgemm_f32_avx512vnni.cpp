// qgemm_f32, tier 140 (AVX-512 F, BW, VL and VNNI): the sums scaled, offset and optionally passed through silu_approx.
#include "qm-engine/high_quality/qgemm.hpp"
#include "qm-engine/high_quality/qgemm_vnni_core.hpp"

namespace qm_engine::native {

QM_TARGET_AVX512 void qgemm_f32_avx512vnni(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act,
                                           const std::int8_t* W, const float* scale, const float* offset, float* out,
                                           std::int32_t ldc, std::int32_t silu) {
  StoreFloat epi{{scale, offset}, out, ldc, silu != 0};
  vnni512_core::run(a, N, K, act, W, epi);
}

}  // namespace qm_engine::native
