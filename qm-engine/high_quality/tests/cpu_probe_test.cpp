/*
 * Table-driven tests of feature_bits and tier_for_features on hand-built CPUID register sets. Each
 * case gives the register values, the feature bits expected from them and the tier code expected
 * from those bits. A case can then show how one missing register bit, or a different last field
 * value, clears a feature bit and lowers the tier.
 */
#include "qm-engine/high_quality/cpu_probe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {
namespace {

// Leaf 1 ECX: FMA 12, OSXSAVE 27, AVX 28, F16C 29.
constexpr std::uint32_t kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
// Leaf 7.0 EBX: AVX2 5, AVX-512 F 16, BW 30, VL 31; ECX: VNNI 11. Leaf 7.1 EAX: AVX-VNNI 4.
constexpr std::uint32_t kAvx2 = 1u << 5, kAvx512Ebx = (1u << 16) | (1u << 30) | (1u << 31), kVnni = 1u << 11;
constexpr std::uint32_t kAvxVnni = 1u << 4;
// All four leaf 1 bits together; several cases drop one of them to show which feature bits depend
// on it.
constexpr std::uint32_t kLeaf1Full = kFma | kOsxsave | kAvx | kF16c;

// The register fields go in the order leaf 1 ECX, leaf 7.0 EBX, leaf 7.0 ECX, leaf 7.1 EAX, then a
// last value that the cases vary among 0x3, 0x7, 0xC7 and 0xE7.
struct ProbeCase {
  const char* name;
  CpuidRegisters regs;
  std::uint32_t bits;
  std::int32_t tier;
};

// gtest calls this to print a parameter, so failure messages show the case name instead of raw
// bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTable : public testing::TestWithParam<ProbeCase> {};

// The tier is computed from the bits actually returned, so a wrong bit can fail both checks.
TEST_P(ProbeTable, BitsAndTier) {
  const ProbeCase& c = GetParam();
  const std::uint32_t bits = feature_bits(c.regs);
  EXPECT_EQ(bits, c.bits) << c.name;
  EXPECT_EQ(tier_for_features(bits), c.tier) << c.name;
}

// Short names keep the table rows readable.
constexpr std::uint32_t B0 = kFeatureAvx2Tier, B1 = kFeatureAvxVnniTier, B2 = kFeatureAvx512Tier,
                        B3 = kFeatureOsYmm, B4 = kFeatureOsZmm;

// The tier follows the highest tier bit present: B0 alone gives 120, B1 gives 130 and B2 gives
// 140, and B2 alone still gives 140. B3 can be set with no tier bit, as in the no FMA and no F16C
// cases, which give tier 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTable,
    testing::Values(
        ProbeCase{"nothing", {}, 0, 0},
        ProbeCase{"avx2 host", {kLeaf1Full, kAvx2, 0, 0, 0x7}, B0 | B3, 120},
        ProbeCase{"avx2 without OS YMM state", {kLeaf1Full, kAvx2, 0, 0, 0x3}, 0, 0},
        ProbeCase{"avx2 without OSXSAVE ignores xcr0", {kFma | kAvx | kF16c, kAvx2, 0, 0, 0xE7}, 0, 0},
        ProbeCase{"avx2 without AVX bit", {kFma | kOsxsave | kF16c, kAvx2, 0, 0, 0x7}, 0, 0},
        ProbeCase{"no FMA", {kOsxsave | kAvx | kF16c, kAvx2, 0, 0, 0x7}, B3, 0},
        ProbeCase{"no F16C", {kFma | kOsxsave | kAvx, kAvx2, 0, 0, 0x7}, B3, 0},
        ProbeCase{"avx-vnni host", {kLeaf1Full, kAvx2, 0, kAvxVnni, 0x7}, B0 | B1 | B3, 130},
        ProbeCase{"avx-vnni without avx2", {kLeaf1Full, 0, 0, kAvxVnni, 0x7}, B3, 0},
        ProbeCase{"avx-vnni without FMA", {kOsxsave | kAvx | kF16c, kAvx2, 0, kAvxVnni, 0x7}, B3, 0},
        ProbeCase{"avx512 host", {kLeaf1Full, kAvx2 | kAvx512Ebx, kVnni, 0, 0xE7}, B0 | B2 | B3 | B4, 140},
        ProbeCase{"avx512 and avx-vnni", {kLeaf1Full, kAvx2 | kAvx512Ebx, kVnni, kAvxVnni, 0xE7},
                  B0 | B1 | B2 | B3 | B4, 140},
        ProbeCase{"avx512 without OS ZMM state", {kLeaf1Full, kAvx2 | kAvx512Ebx, kVnni, 0, 0x7}, B0 | B3, 120},
        ProbeCase{"avx512 without opmask state", {kLeaf1Full, kAvx2 | kAvx512Ebx, kVnni, kAvxVnni, 0xC7},
                  B0 | B1 | B3, 130},
        ProbeCase{"avx512 without VNNI", {kLeaf1Full, kAvx2 | kAvx512Ebx, 0, 0, 0xE7}, B0 | B3 | B4, 120},
        ProbeCase{"avx512 without VL", {kLeaf1Full, kAvx2 | (1u << 16) | (1u << 30), kVnni, 0, 0xE7},
                  B0 | B3 | B4, 120},
        ProbeCase{"zmm state but no ymm avx bit", {kFma | kOsxsave | kF16c, kAvx2 | kAvx512Ebx, kVnni, 0, 0xE7},
                  B2 | B4, 140}),
    [](const testing::TestParamInfo<ProbeCase>& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_', turning "avx2 host" into avx2_host.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace qm_engine::native
