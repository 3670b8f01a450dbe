/*
 * Turns decoded processor features into tier bits. Each tier needs AVX2, FMA and F16C plus OS
 * register-state support.
 */
#include "qm-engine/high_quality/cpu_probe.hpp"

namespace qm_engine::native {

std::uint32_t feature_bits(const CpuidRegisters& regs) {
  const CpuFeatures f = decode_features(regs);
  const bool base = f.avx2 && f.fma && f.f16c;
  std::uint32_t bits = 0;
  if (f.os_ymm) bits |= kFeatureOsYmm;
  if (f.os_zmm) bits |= kFeatureOsZmm;
  if (base && f.os_ymm) bits |= kFeatureAvx2Tier;
  // The AVX-VNNI and AVX-512 tiers are tested independently, so either can be set without the
  // other.
  if (f.avx_vnni && base && f.os_ymm) bits |= kFeatureAvxVnniTier;
  if (f.avx512 && base && f.os_zmm) bits |= kFeatureAvx512Tier;
  return bits;
}

std::uint32_t probe_cpu_features() { return feature_bits(read_cpuid_registers()); }

}  // namespace qm_engine::native
