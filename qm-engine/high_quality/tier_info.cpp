/*
 * Reports the chosen tier's record name, or "none" until a tier is initialised with a record.
 */
#include "qm-engine/high_quality/tier_info.hpp"

#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine {

std::string native_tier_name() {
  const auto& tier = native::SIMD_TIER;
  return tier.initialised && tier.kernels ? tier.kernels->name : "none";
}

}  // namespace qm_engine
