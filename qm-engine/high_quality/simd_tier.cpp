/*
 * Chooses which record of kernel entry points the engine uses, and stores it in SIMD_TIER. Feature
 * bits map to a tier code, and the code maps to its record. select_tier probes the processor only
 * while no tier is bound. force_tier binds a record without any feature check, and reset_tier
 * clears the binding so the next call chooses again.
 */
#include "qm-engine/high_quality/simd_tier.hpp"

#include <cstdio>

#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/kernel_scratch.hpp"

namespace qm_engine::native {

SimdTier SIMD_TIER;

const TierKernels* kernels_for_tier(std::int32_t code) {
  switch (code) {
    case kTierAvx2: return &AVX2_KERNELS;
    case kTierAvxVnni: return &AVXVNNI_KERNELS;
    case kTierAvx512Vnni: return &AVX512VNNI_KERNELS;
    default: return nullptr;
  }
}

std::int32_t tier_for_features(std::uint32_t bits) {
  // The last tier that qualifies wins.
  std::int32_t code = kTierNone;
  // Each tier needs both its instruction bits and the matching OS register-state bit. If the OS
  // bit is missing, the code stays at an earlier tier or kTierNone.
  if ((bits & kFeatureAvx2Tier) && (bits & kFeatureOsYmm)) code = kTierAvx2;
  if ((bits & kFeatureAvxVnniTier) && (bits & kFeatureOsYmm)) code = kTierAvxVnni;
  if ((bits & kFeatureAvx512Tier) && (bits & kFeatureOsZmm)) code = kTierAvx512Vnni;
  return code;
}

std::int32_t select_tier_from(std::uint32_t bits) {
  if (SIMD_TIER.initialised) return 0;
  SIMD_TIER.kernels = kernels_for_tier(tier_for_features(bits));
  if (SIMD_TIER.kernels == nullptr) {
    std::fprintf(stderr,
                 "[fe_qgemm] FATAL: host CPU has no supported SIMD tier.\n"
                 "  required: ARM NEON (arm64) or x86 AVX2+FMA3+F16C (x86_64) at minimum.\n"
                 "  cpu=%s\n",
                 cpu_name());
    return -1;
  }
  pretouch_scratch();
  SIMD_TIER.initialised = 1;
  // reset_tier keeps last_printed, so choosing the same tier again after a reset prints no second
  // tier line.
  if (SIMD_TIER.kernels->code != SIMD_TIER.last_printed) {
    std::fprintf(stderr, "[fe_qgemm] cpu=%s tier=%s\n", cpu_name(), SIMD_TIER.kernels->name);
    SIMD_TIER.last_printed = SIMD_TIER.kernels->code;
  }
  return 0;
}

std::int32_t select_tier() {
  if (SIMD_TIER.initialised) return 0;
  return select_tier_from(probe_cpu_features());
}

bool force_tier(std::int32_t code) {
  const TierKernels* kernels = kernels_for_tier(code);
  if (kernels == nullptr) return false;
  SIMD_TIER.kernels = kernels;
  SIMD_TIER.initialised = 1;
  return true;
}

void reset_tier() {
  SIMD_TIER.kernels = nullptr;
  SIMD_TIER.initialised = 0;
}

}  // namespace qm_engine::native
