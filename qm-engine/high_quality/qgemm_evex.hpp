#pragma once
// The tier-130 members as built by the test copy of their sources (QM_AVXVNNI_AS_EVEX): the same code
// with the EVEX form of the dot product, so processors without AVX-VNNI can check them bit for bit.
#include "qm-engine/high_quality/qgemm.hpp"
#include "qm-engine/high_quality/qgemm_fused.hpp"

namespace qm_engine::native {

void qgemm_i32_avxvnni_evex(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                            std::int32_t* C, std::int32_t ldc);
void qgemm_f32_avxvnni_evex(std::int32_t a, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                            const float* scale, const float* offset, float* out, std::int32_t ldc, std::int32_t silu);
QM_DECLARE_FUSED_MEMBERS(avxvnni_evex)
void qk_scores_avxvnni_evex(std::int32_t M, std::int32_t N, std::int8_t* q, const std::int8_t* k, std::int32_t* c,
                            std::int32_t ldc);

}  // namespace qm_engine::native
