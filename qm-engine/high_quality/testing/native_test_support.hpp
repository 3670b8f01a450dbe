#pragma once
// Helpers shared by the native engine's tests and benchmarks: the runnable tiers and a forced tier.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native::testing_support {

// The tier codes this processor can run, in ascending order.
inline std::vector<std::int32_t> runnable_tiers() {
  const std::uint32_t bits = probe_cpu_features();
  std::vector<std::int32_t> tiers;
  if (bits & kFeatureAvx2Tier) tiers.push_back(kTierAvx2);
  if (bits & kFeatureAvxVnniTier) tiers.push_back(kTierAvxVnni);
  if (bits & kFeatureAvx512Tier) tiers.push_back(kTierAvx512Vnni);
  return tiers;
}

inline bool can_run(std::int32_t tier) {
  for (std::int32_t t : runnable_tiers())
    if (t == tier) return true;
  return false;
}

// Forces a tier for the lifetime of the object and forgets the choice afterwards.
class ScopedTier {
 public:
  explicit ScopedTier(std::int32_t code) { force_tier(code); }
  ~ScopedTier() { reset_tier(); }
  ScopedTier(const ScopedTier&) = delete;
  ScopedTier& operator=(const ScopedTier&) = delete;
};

}  // namespace qm_engine::native::testing_support
