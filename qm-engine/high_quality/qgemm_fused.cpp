/*
 * Maps a tier to its fused float-output member, one switch per family. kTierAvx2, kTierAvxVnni and
 * kTierAvx512Vnni each get their own kernel, and any other value gets nullptr.
 */
#include "qm-engine/high_quality/qgemm_fused.hpp"

#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {

QgemmF32AddFn qgemm_f32_add_for(std::int32_t tier) {
  switch (tier) {
    case kTierAvx2:
      return qgemm_f32_add_avx2;
    case kTierAvxVnni:
      return qgemm_f32_add_avxvnni;
    case kTierAvx512Vnni:
      return qgemm_f32_add_avx512vnni;
    // Calling a null pointer would crash, so the caller has to test the result before using it.
    default:
      return nullptr;
  }
}

QgemmF32AbsmaxFn qgemm_f32_absmax_for(std::int32_t tier) {
  switch (tier) {
    case kTierAvx2:
      return qgemm_f32_absmax_avx2;
    case kTierAvxVnni:
      return qgemm_f32_absmax_avxvnni;
    case kTierAvx512Vnni:
      return qgemm_f32_absmax_avx512vnni;
    default:
      return nullptr;
  }
}

}  // namespace qm_engine::native
