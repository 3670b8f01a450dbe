#pragma once
// The engine's tiers as feature bits, from the processor features qm-core decodes.
#include <cstdint>

#include "qm-core/cpu_features.hpp"

namespace qm_engine::native {

using qm_core::brand_text;
using qm_core::cpu_name;
using qm_core::CpuFeatures;
using qm_core::CpuidRegisters;
using qm_core::decode_features;
using qm_core::read_cpuid_registers;

// Feature bits returned by probe_cpu_features.
inline constexpr std::uint32_t kFeatureAvx2Tier = 1u << 0;     // AVX2+FMA+F16C, OS saves YMM
inline constexpr std::uint32_t kFeatureAvxVnniTier = 1u << 1;  // plus AVX-VNNI (VEX)
inline constexpr std::uint32_t kFeatureAvx512Tier = 1u << 2;   // plus AVX-512 F/BW/VL/VNNI, OS saves ZMM
inline constexpr std::uint32_t kFeatureOsYmm = 1u << 3;        // OSXSAVE, AVX, XCR0 & 0x6
inline constexpr std::uint32_t kFeatureOsZmm = 1u << 4;        // OSXSAVE, XCR0 & 0xE6

// The feature bits as a pure function of the register values.
std::uint32_t feature_bits(const CpuidRegisters& regs);

// feature_bits(read_cpuid_registers()); no side effects.
std::uint32_t probe_cpu_features();

}  // namespace qm_engine::native
