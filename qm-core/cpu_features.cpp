/*
 * Reads CPUID and XCR0 on x86 and turns the raw registers into feature flags. Reading and decoding
 * are split, so decode_features can be given any register values. It also builds the processor
 * brand text from the extended leaves.
 */
#include "qm-core/cpu_features.hpp"

#include <cpuid.h>

#include <cstring>

namespace qm_core {
namespace {

constexpr bool bit(std::uint32_t value, int n) { return ((value >> n) & 1u) != 0; }

// Holds 48 brand bytes plus a terminator. brand_text returns a pointer into this buffer, so each
// call overwrites the text earlier callers hold.
char BRAND_BUFFER[49];

std::uint64_t read_xcr0() {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  // XGETBV with ECX 0 reads XCR0. It is only reached when leaf 1 reports OSXSAVE.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace

CpuFeatures decode_features(const CpuidRegisters& regs) {
  const bool osxsave = bit(regs.leaf1_ecx, 27);
  // Without OSXSAVE, the xcr0 field is ignored, so no OS-saved state bit counts.
  const std::uint64_t xcr0 = osxsave ? regs.xcr0 : 0;
  CpuFeatures f;
  f.fma = bit(regs.leaf1_ecx, 12);
  f.f16c = bit(regs.leaf1_ecx, 29);
  f.avx2 = bit(regs.leaf7_ebx, 5);
  f.avx_vnni = bit(regs.leaf7_1_eax, 4);
  f.avx512 = bit(regs.leaf7_ebx, 16) && bit(regs.leaf7_ebx, 30) && bit(regs.leaf7_ebx, 31) && bit(regs.leaf7_ecx, 11);
  // Requires XCR0 bits 1 and 2 (SSE and AVX state); os_zmm also needs bits 5 to 7 (opmask and both
  // ZMM upper states).
  f.os_ymm = osxsave && bit(regs.leaf1_ecx, 28) && (xcr0 & 0x6u) == 0x6u;
  f.os_zmm = osxsave && (xcr0 & 0xE6u) == 0xE6u;
  return f;
}

CpuidRegisters read_cpuid_registers() {
  CpuidRegisters regs;
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    regs.leaf1_ecx = c;
  }
  // Leaf 7 only where the processor has it (older processors repeat their highest leaf instead).
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    regs.leaf7_ebx = b;
    regs.leaf7_ecx = c;
    // Leaf 7, subleaf 0, returns the highest subleaf in EAX.
    const unsigned max_subleaf = a;
    if (max_subleaf >= 1) {
      __cpuid_count(7, 1, a, b, c, d);
      regs.leaf7_1_eax = a;
    }
  }
  if (bit(regs.leaf1_ecx, 27)) regs.xcr0 = read_xcr0();
  return regs;
}

CpuFeatures cpu_features() { return decode_features(read_cpuid_registers()); }

const char* brand_text(std::uint32_t max_extended_leaf, const std::uint32_t (&words)[12]) {
  if (max_extended_leaf < 0x80000004u) return "x86_64";
  std::memcpy(BRAND_BUFFER, words, 48);
  BRAND_BUFFER[48] = '\0';
  // Skips leading blanks; the text is never empty of its terminator because byte 48 is set.
  const char* text = BRAND_BUFFER;
  while (*text == ' ') ++text;
  return text;
}

const char* cpu_name() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000000u, a, b, c, d);
  const std::uint32_t max_extended = a;
  std::uint32_t words[12] = {};
  // The words stay zero when the extended leaves are missing, and brand_text then returns "x86_64"
  // without reading them.
  if (max_extended >= 0x80000004u) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __cpuid(0x80000002u + leaf, a, b, c, d);
      words[leaf * 4 + 0] = a;
      words[leaf * 4 + 1] = b;
      words[leaf * 4 + 2] = c;
      words[leaf * 4 + 3] = d;
    }
  }
  return brand_text(max_extended, words);
}

}  // namespace qm_core
