#include "qm-engine/high_quality/simd_tier.hpp"

#include <cstdio>

#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/kernel_scratch.hpp"

namespace qm_engine::native {

SimdTier SIMD_TIER;

namespace {

void bind(std::int32_t code) {
  SIMD_TIER.code = code;
  switch (code) {
    case kTierAvx2:
      SIMD_TIER.kernel_a = qgemm_i32_avx2;
      SIMD_TIER.kernel_b = qgemm_f32_avx2;
      SIMD_TIER.name = "avx2";
      break;
    case kTierAvxVnni:
      SIMD_TIER.kernel_a = qgemm_i32_avxvnni;
      SIMD_TIER.kernel_b = qgemm_f32_avxvnni;
      SIMD_TIER.name = "avxvnni";
      break;
    case kTierAvx512Vnni:
      SIMD_TIER.kernel_a = qgemm_i32_avx512vnni;
      SIMD_TIER.kernel_b = qgemm_f32_avx512vnni;
      SIMD_TIER.name = "avx512vnni";
      break;
    default:
      SIMD_TIER.kernel_a = nullptr;
      SIMD_TIER.kernel_b = nullptr;
      SIMD_TIER.name = nullptr;
      SIMD_TIER.code = kTierNone;
      break;
  }
}

}  // namespace

std::int32_t tier_for_features(std::uint32_t bits) {
  // The last tier that qualifies wins.
  std::int32_t code = kTierNone;
  if ((bits & kFeatureAvx2Tier) && (bits & kFeatureOsYmm)) code = kTierAvx2;
  if ((bits & kFeatureAvxVnniTier) && (bits & kFeatureOsYmm)) code = kTierAvxVnni;
  if ((bits & kFeatureAvx512Tier) && (bits & kFeatureOsZmm)) code = kTierAvx512Vnni;
  return code;
}

std::int32_t select_tier_from(std::uint32_t bits) {
  if (SIMD_TIER.initialised) return 0;
  bind(kTierNone);
  bind(tier_for_features(bits));
  if (SIMD_TIER.code == kTierNone) {
    std::fprintf(stderr,
                 "[fe_qgemm] FATAL: host CPU has no supported SIMD tier.\n"
                 "  required: ARM NEON (arm64) or x86 AVX2+FMA3+F16C (x86_64) at minimum.\n"
                 "  cpu=%s\n",
                 cpu_name());
    return -1;
  }
  SIMD_TIER.avx512 = SIMD_TIER.code == kTierAvx512Vnni ? 1 : 0;
  pretouch_scratch();
  SIMD_TIER.initialised = 1;
  if (SIMD_TIER.code != SIMD_TIER.last_printed) {
    std::fprintf(stderr, "[fe_qgemm] cpu=%s tier=%s\n", cpu_name(), SIMD_TIER.name);
    SIMD_TIER.last_printed = SIMD_TIER.code;
  }
  return 0;
}

std::int32_t select_tier() {
  if (SIMD_TIER.initialised) return 0;
  return select_tier_from(probe_cpu_features());
}

bool force_tier(std::int32_t code) {
  if (code != kTierAvx2 && code != kTierAvxVnni && code != kTierAvx512Vnni) return false;
  bind(code);
  SIMD_TIER.avx512 = code == kTierAvx512Vnni ? 1 : 0;
  SIMD_TIER.initialised = 1;
  return true;
}

void reset_tier() {
  bind(kTierNone);
  SIMD_TIER.avx512 = 0;
  SIMD_TIER.initialised = 0;
}

}  // namespace qm_engine::native
