#pragma once
// Processor feature probe (CPUID/XGETBV) and the processor's brand text.
#include <cstdint>

namespace qm_engine::native {

// Feature bits returned by probe_cpu_features.
inline constexpr std::uint32_t kFeatureAvx2Tier = 1u << 0;     // AVX2+FMA+F16C, OS saves YMM
inline constexpr std::uint32_t kFeatureAvxVnniTier = 1u << 1;  // plus AVX-VNNI (VEX)
inline constexpr std::uint32_t kFeatureAvx512Tier = 1u << 2;   // plus AVX-512 F/BW/VL/VNNI, OS saves ZMM
inline constexpr std::uint32_t kFeatureOsYmm = 1u << 3;        // OSXSAVE, AVX, XCR0 & 0x6
inline constexpr std::uint32_t kFeatureOsZmm = 1u << 4;        // OSXSAVE, XCR0 & 0xE6

// The raw register values the probe looks at. Leaves the processor does not have read as zero;
// xcr0 is only meaningful when leaf 1 ECX has OSXSAVE (bit 27).
struct CpuidRegisters {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint32_t leaf7_ecx = 0;
  std::uint32_t leaf7_1_eax = 0;
  std::uint64_t xcr0 = 0;
};

// The processor's and the operating system's features the engine cares about, decoded from the registers.
struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx_vnni = false;
  bool avx512 = false;  // AVX-512 F, BW, VL and VNNI together
  bool os_ymm = false;  // OSXSAVE, AVX, and the OS saves the YMM state
  bool os_zmm = false;  // OSXSAVE, and the OS saves the ZMM state
};
CpuFeatures decode_features(const CpuidRegisters& regs);

// The feature bits as a pure function of the register values.
std::uint32_t feature_bits(const CpuidRegisters& regs);

// Executes CPUID (and XGETBV only when OSXSAVE is present) on this processor.
CpuidRegisters read_cpuid_registers();

// feature_bits(read_cpuid_registers()); no side effects.
std::uint32_t probe_cpu_features();

// The brand text from the highest extended leaf and the 12 registers of leaves 80000002H..80000004H
// (EAX, EBX, ECX, EDX of each, in that order): "x86_64" when the highest leaf is below 80000004H,
// else the text without leading blanks. Rewrites one process-wide buffer at every call.
const char* brand_text(std::uint32_t max_extended_leaf, const std::uint32_t (&words)[12]);

// The processor brand text of this machine, or "x86_64".
const char* cpu_name();

}  // namespace qm_engine::native
