#pragma once
// What the processor and the operating system offer the engines' kernels (CPUID/XGETBV), decoded in
// one place, and the processor's brand text.
#include <cstdint>

namespace qm_core {

// The raw register values the decoding looks at. Leaves the processor does not have read as zero;
// xcr0 is only meaningful when leaf 1 ECX has OSXSAVE (bit 27).
struct CpuidRegisters {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint32_t leaf7_ecx = 0;
  std::uint32_t leaf7_1_eax = 0;
  std::uint64_t xcr0 = 0;
};

// The processor's and the operating system's features the engines care about.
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

// Executes CPUID (and XGETBV only when OSXSAVE is present) on this processor.
CpuidRegisters read_cpuid_registers();

// decode_features(read_cpuid_registers()).
CpuFeatures cpu_features();

// The brand text from the highest extended leaf and the 12 registers of leaves 80000002H..80000004H
// (EAX, EBX, ECX, EDX of each, in that order): "x86_64" when the highest leaf is below 80000004H,
// else the text without leading blanks. Rewrites one process-wide buffer at every call.
const char* brand_text(std::uint32_t max_extended_leaf, const std::uint32_t (&words)[12]);

// The processor brand text of this machine, or "x86_64".
const char* cpu_name();

}  // namespace qm_core
