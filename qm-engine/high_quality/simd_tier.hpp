#pragma once
// The kernel tier: chosen once per process from the processor's features, it points at the tier's record
// of per-tier entry points (tier_kernels.hpp).
#include <cstdint>

#include "qm-engine/high_quality/tier_kernels.hpp"

namespace qm_engine::native {

struct SimdTier {
  std::uint8_t initialised = 0;
  std::int32_t last_printed = -1;         // tier code of the last tier line written
  const TierKernels* kernels = nullptr;   // the chosen tier's record; null until one is chosen
};

// The process-wide tier. Written only by select_tier (and the test hooks below).
extern SimdTier SIMD_TIER;

// The chosen tier's record; tier 120's while none is chosen, so that the element-wise passes run their
// 8-lane forms, which every tier can run.
inline const TierKernels& chosen_kernels() {
  return SIMD_TIER.kernels != nullptr ? *SIMD_TIER.kernels : AVX2_KERNELS;
}

// The best tier code the feature bits allow (0 when none).
std::int32_t tier_for_features(std::uint32_t bits);

// Chooses the tier once per process: 0 when a tier is in place, -1 (with the fatal text on standard
// error) when none fits. The first success pre-touches the scratch pages and prints the tier line.
std::int32_t select_tier();

// select_tier with the given feature bits instead of the probe's.
std::int32_t select_tier_from(std::uint32_t bits);

// Test hooks. force_tier binds tier 120, 130 or 140 (false for other codes) whether or not the
// processor can run it; callers only run what probe_cpu_features allows. reset_tier forgets the
// choice, so the next select_tier chooses again (the last printed code is kept).
bool force_tier(std::int32_t code);
void reset_tier();

}  // namespace qm_engine::native
