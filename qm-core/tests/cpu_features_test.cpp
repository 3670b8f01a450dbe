/*
 * Checks that CPU feature decoding and brand-text extraction work from register values given by
 * the test, so no particular processor is needed. The last test is the only one that reads the
 * real machine.
 */
#include "qm-core/cpu_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qm_core {
namespace {

// Leaf 1 ECX: FMA 12, OSXSAVE 27, AVX 28, F16C 29. Leaf 7.0 EBX: AVX2 5.
constexpr std::uint32_t kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29, kAvx2 = 1u << 5;

// Each case differs from "full" in one field, so a false os_ymm is caused by that field alone. The
// instruction-set flags stay true in every case, because they are decoded apart from the OS state.
TEST(CpuFeatures, YmmStateNeedsOsxsaveTheAvxBitAndXcr0) {
  struct Case {
    const char* name;
    CpuidRegisters regs;
    bool os_ymm;
  };
  const Case cases[] = {
      {"full", {kFma | kOsxsave | kAvx | kF16c, kAvx2, 0, 0, 0x7}, true},
      {"xcr0 without ymm", {kFma | kOsxsave | kAvx | kF16c, kAvx2, 0, 0, 0x3}, false},
      {"no OSXSAVE ignores xcr0", {kFma | kAvx | kF16c, kAvx2, 0, 0, 0x7}, false},
      {"no AVX bit", {kFma | kOsxsave | kF16c, kAvx2, 0, 0, 0x7}, false},
  };
  for (const Case& c : cases) {
    const CpuFeatures f = decode_features(c.regs);
    EXPECT_EQ(f.os_ymm, c.os_ymm) << c.name;
    EXPECT_TRUE(f.avx2 && f.fma && f.f16c) << c.name;
  }
}

// Packs text into the twelve 32-bit words of a brand string, padded with zero bytes. Text longer
// than 48 bytes is cut, so the result may lack a terminator.
void put_text(std::uint32_t (&words)[12], const char* text) {
  char bytes[48];
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, text, std::min<std::size_t>(std::strlen(text), 48));
  std::memcpy(words, bytes, 48);
}

TEST(CpuName, BrandTextWithoutLeadingBlanks) {
  std::uint32_t words[12];
  put_text(words, "       Example CPU 9000 @ 3.0GHz");
  EXPECT_STREQ(brand_text(0x80000008u, words), "Example CPU 9000 @ 3.0GHz");
}

// All 48 bytes are used, so there is no zero byte. brand_text must end the text itself, and the
// length 48 shows it did so without reading past the words.
TEST(CpuName, FullFortyEightBytesAreTerminated) {
  std::uint32_t words[12];
  put_text(words, "0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(std::string(brand_text(0x80000004u, words)).size(), 48u);
}

// The first argument is the highest extended leaf. The test expects that below the value it calls
// 0x80000004u, the words are ignored and a fixed name is returned.
TEST(CpuName, WithoutBrandLeaves) {
  std::uint32_t words[12];
  put_text(words, "Ignored");
  EXPECT_STREQ(brand_text(0x80000003u, words), "x86_64");
  EXPECT_STREQ(brand_text(0, words), "x86_64");
}

TEST(CpuName, ThisMachineHasAName) { EXPECT_GT(std::strlen(cpu_name()), 0u); }

}  // namespace
}  // namespace qm_core
