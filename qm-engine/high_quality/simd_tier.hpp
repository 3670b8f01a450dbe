#pragma once
// The kernel tier: chosen once per process from the processor's features, it binds the two int8
// matrix kernels and tells the activation quantisers whether to run their 16-lane code.
#include <cstdint>

#include "qm-engine/high_quality/qgemm.hpp"

namespace qm_engine::native {

inline constexpr std::int32_t kTierNone = 0;
inline constexpr std::int32_t kTierAvx2 = 120;
inline constexpr std::int32_t kTierAvxVnni = 130;
inline constexpr std::int32_t kTierAvx512Vnni = 140;

struct SimdTier {
  std::uint8_t initialised = 0;
  std::int32_t last_printed = -1;  // tier code of the last tier line written
  QgemmI32Fn kernel_a = nullptr;   // qgemm_i32 member
  QgemmF32Fn kernel_b = nullptr;   // qgemm_f32 member
  const char* name = nullptr;      // "avx2", "avxvnni", "avx512vnni"
  std::int32_t code = kTierNone;   // 0, 120, 130, 140
  std::int32_t avx512 = 0;         // 1 when code is 140
};

// The process-wide tier. Written only by select_tier (and the test hooks below).
extern SimdTier SIMD_TIER;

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
