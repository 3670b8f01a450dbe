#pragma once
// The kernels' process-wide static scratch areas. Each group lives in one page-aligned object, so the
// pre-touch at tier selection walks one object from its first byte and never strays into another.
#include <cstddef>
#include <cstdint>

namespace qm_engine::native {

inline constexpr std::size_t kPageBytes = 4096;

// Scratch of the AVX2 int8 matrix kernels: the activations widened to 16 bits and one repacked
// 8-row weight block in pair order (depth at most 384). The panel follows the widened area directly.
struct alignas(kPageBytes) QgemmScratch {
  alignas(64) std::int16_t wide_act[98304];
  alignas(64) std::int8_t panel[3072];
};
static_assert(offsetof(QgemmScratch, panel) == 196608);

// Scratch of gru_step_avx2: 16-bit copies of the stored int8 input and state, and the
// pair-interleaved input and recurrent weights. 40 pages.
struct alignas(kPageBytes) GruAvx2Scratch {
  alignas(64) std::int16_t input16[16384];
  alignas(64) std::int16_t state16[16384];
  alignas(64) std::int8_t input_weights[49152];
  alignas(64) std::int8_t recurrent_weights[49152];
};
static_assert(sizeof(GruAvx2Scratch) == 163840);

extern QgemmScratch QGEMM_SCRATCH;
extern GruAvx2Scratch GRU_AVX2_SCRATCH;

// The two areas of the AVX2 matrix kernels by their own names (98,304 int16 and 3,072 bytes).
inline constexpr auto& QGEMM_WIDE_ACT = QGEMM_SCRATCH.wide_act;
inline constexpr auto& QGEMM_PANEL = QGEMM_SCRATCH.panel;

// Number of pages pre-touched in each group: 49 for the matrix kernels' areas (the 48 pages of the
// widened activations, then the panel's first byte), 40 for the GRU's.
inline constexpr std::size_t kQgemmPretouchPages = 49;
inline constexpr std::size_t kGruPretouchPages = 40;
static_assert((kQgemmPretouchPages - 1) * kPageBytes == offsetof(QgemmScratch, panel));
static_assert((kGruPretouchPages - 1) * kPageBytes < sizeof(GruAvx2Scratch));

// Writes a zero byte at every page of both groups, so the first frame does not fault them in.
void pretouch_scratch();

}  // namespace qm_engine::native
