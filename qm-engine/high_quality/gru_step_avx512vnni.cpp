// gru_step_avx512vnni (tier 140): the stored int8 input and state turned into unsigned bytes in place,
// 12 positions (then 8) x 32 units per register block (two 16-unit halves, each two 8-row weight panels
// side by side, the first in the low 256 bits) with the 512-bit unsigned x signed dot product, then 16
// and 8 units for the rest of a range of rows. The 128 x row-sum corrections of all panels are
// computed once per call.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm-engine/high_quality/dpbusd_asm.hpp"
#include "qm-engine/high_quality/gru.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

QM_BEGIN_TARGET(QM_ISA_AVX512)

#include "qm-engine/high_quality/gru_gates.hpp"

namespace qm_engine::native {
namespace {

constexpr std::int32_t kMaxPanels = 3 * kGruMaxHidden / 8;

// Minus 128 x the weight sum of each row of every panel (the unsigned inputs' excess), once per call:
// the depth loops' start values. Two panels per 512-bit product and two chains over the depth, so
// the dot products do not wait on one another.
QM_TARGET_AVX512 void corrections(const std::int8_t* w, std::size_t panel_bytes, std::int32_t panels,
                                  std::int32_t groups, __m256i* out) {
  const __m512i bytes128 = _mm512_set1_epi8(static_cast<char>(0x80));
  for (std::int32_t p = 0; p < panels; p += 2) {
    const std::int8_t* block = w + panel_bytes * static_cast<std::size_t>(p);
    // A last odd panel reads the same panel twice.
    const std::size_t next = p + 1 < panels ? panel_bytes : 0;
    __m512i t0 = _mm512_setzero_si512();
    __m512i t1 = _mm512_setzero_si512();
    std::int32_t g = 0;
    for (; g + 2 <= groups; g += 2) {
      t0 = _mm512_dpbusd_epi32(t0, bytes128, unit_pair(block, next, static_cast<std::size_t>(g)));
      t1 = _mm512_dpbusd_epi32(t1, bytes128, unit_pair(block, next, static_cast<std::size_t>(g) + 1));
    }
    if (g < groups) t0 = _mm512_dpbusd_epi32(t0, bytes128, unit_pair(block, next, static_cast<std::size_t>(g)));
    const __m512i start = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_add_epi32(t0, t1));
    out[p] = _mm512_castsi512_si256(start);
    if (p + 1 < panels) out[p + 1] = _mm512_extracti64x4_epi64(start, 1);
  }
}

QM_TARGET_AVX512 inline __m512i correction_pair(const __m256i* c, std::int32_t row) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(c[row / 8]), c[row / 8 + 1], 1);
}

// The sums of rows [begin, end) of one side (weights w, start values c) for the NP positions at x:
// 32 rows at a time, then 16, then 8, each 16- or 8-row vector of position i handed to
// put(i, row, sums).
template <int NP, std::int32_t HC, class Put>
QM_TARGET_AVX512 void row_sums(const std::int8_t* x, std::int32_t ld, std::int32_t H, const std::int8_t* w,
                               std::size_t panel_bytes, const __m256i* c, std::int32_t begin, std::int32_t end,
                               Put put) {
  auto panel_at = [&](std::int32_t row) { return w + panel_bytes * (row / 8); };
  std::int32_t row = begin;
  for (; row + 32 <= end; row += 32) {
    __m512i acc[2 * NP];
    dot_rows32<NP, HC>(x, ld, panel_at(row), panel_bytes, H, correction_pair(c, row), correction_pair(c, row + 16),
                       acc);
    for (int i = 0; i < NP; ++i) {
      put(i, row, acc[i]);
      put(i, row + 16, acc[NP + i]);
    }
  }
  if (row + 16 <= end) {
    __m512i acc[NP];
    dot_rows16<NP, HC>(x, ld, panel_at(row), panel_bytes, H, correction_pair(c, row), acc);
    for (int i = 0; i < NP; ++i) put(i, row, acc[i]);
    row += 16;
  }
  if (row + 8 <= end) {
    __m256i acc[NP];
    dot_rows8<NP, HC>(x, ld, panel_at(row), H, c[row / 8], acc);
    for (int i = 0; i < NP; ++i) put(i, row, acc[i]);
  }
}

// One group of NP positions from m0 (rows xg and hg): the input side of all three gates, the reset
// and update gates, then the candidate and the new state. The reset and update rows run as one
// range, so a 16-row vector may hold the last 8 reset units and the first 8 update units; it is
// then stored as two 8-unit halves.
template <int NP, std::int32_t HC>
QM_TARGET_AVX512 void step_group(const GruStepArgs& a, std::int32_t m0, const std::int8_t* xg, std::int32_t ldx,
                                 const std::int8_t* hg, std::int32_t ldh,
                                 const std::int8_t* w_ih, const std::int8_t* w_hh, std::size_t panel_bytes,
                                 const __m256i* c_in, const __m256i* c_rec) {
  const std::int32_t H = a.H;
  row_sums<NP, HC>(xg, ldx, H, w_ih, panel_bytes, c_in, 0, 3 * H, [&](int i, std::int32_t row, auto acc) {
    if constexpr (sizeof(acc) == 64)
      gru_store_gx<F32x16>(a, i, row, acc);
    else
      gru_store_gx<F32x8>(a, i, row, acc);
  });
  row_sums<NP, HC>(hg, ldh, H, w_hh, panel_bytes, c_rec, 0, 2 * H, [&](int i, std::int32_t row, auto acc) {
    const std::int32_t gate = row / H;
    const std::int32_t j = row - gate * H;
    if constexpr (sizeof(acc) == 64) {
      if (j + 16 <= H) {
        gru_store_rz<F32x16>(a, gate, i, j, acc);
      } else {
        gru_store_rz<F32x8>(a, gate, i, j, _mm512_castsi512_si256(acc));
        gru_store_rz<F32x8>(a, gate + 1, i, 0, _mm512_extracti64x4_epi64(acc, 1));
      }
    } else {
      gru_store_rz<F32x8>(a, gate, i, j, acc);
    }
  });
  row_sums<NP, HC>(hg, ldh, H, w_hh, panel_bytes, c_rec, 2 * H, 3 * H, [&](int i, std::int32_t row, auto acc) {
    if constexpr (sizeof(acc) == 64)
      gru_store_state<F32x16>(a, i, m0 + i, row - 2 * H, acc);
    else
      gru_store_state<F32x8>(a, i, m0 + i, row - 2 * H, acc);
  });
}

// Groups of 12 positions, then of 8.
template <std::int32_t HC>
QM_TARGET_AVX512 void step_all(const GruStepArgs& a, std::int32_t M, const std::int8_t* x8, std::int32_t ldx,
                               const std::int8_t* h8, std::int32_t ldh, const std::int8_t* w_ih,
                               const std::int8_t* w_hh, std::size_t panel_bytes, const __m256i* c_in,
                               const __m256i* c_rec) {
  const auto rows = [](const std::int8_t* p, std::int32_t m0, std::int32_t ld) {
    return p + static_cast<std::size_t>(m0) * ld;
  };
  std::int32_t m0 = 0;
  for (; m0 + kGruMaxGroup <= M; m0 += kGruMaxGroup)
    step_group<kGruMaxGroup, HC>(a, m0, rows(x8, m0, ldx), ldx, rows(h8, m0, ldh), ldh, w_ih, w_hh, panel_bytes, c_in,
                                 c_rec);
  for (; m0 + 8 <= M; m0 += 8)
    step_group<8, HC>(a, m0, rows(x8, m0, ldx), ldx, rows(h8, m0, ldh), ldh, w_ih, w_hh, panel_bytes, c_in, c_rec);
}

}  // namespace

QM_TARGET_AVX512 void gru_step_avx512vnni(std::int32_t M, std::int32_t H, std::int8_t* x8, std::int32_t ldx,
                                          std::int8_t* h8, std::int32_t ldh, const std::int8_t* w_ih,
                                          const std::int8_t* w_hh, const float* s_ih, const float* t_ih,
                                          const float* s_hh, const float* t_hh, const float* bias_r,
                                          const float* bias_z, const float* b_in, const float* b_hn, Half* state,
                                          std::int32_t ld_state, float* out, std::int32_t ldo) {
  gru_flip_rows(x8, M, H, ldx);
  gru_flip_rows(h8, M, H, ldh);
  const std::size_t panel_bytes = 32 * tile_groups(H);
  __m256i c_in[kMaxPanels], c_rec[kMaxPanels];
  corrections(w_ih, panel_bytes, 3 * H / 8, H / 4, c_in);
  corrections(w_hh, panel_bytes, 3 * H / 8, H / 4, c_rec);
  const GruStepArgs a{H, s_ih, t_ih, s_hh, t_hh, bias_r, bias_z, b_in, b_hn, state, ld_state, out, ldo};
  // The network's shape (H = 72, rows of 72 bytes) with constant offsets, any other at run time.
  if (H == kGruMaxHidden && ldx == H && ldh == H)
    step_all<kGruMaxHidden>(a, M, x8, ldx, h8, ldh, w_ih, w_hh, panel_bytes, c_in, c_rec);
  else
    step_all<0>(a, M, x8, ldx, h8, ldh, w_ih, w_hh, panel_bytes, c_in, c_rec);
}

}  // namespace qm_engine::native

QM_END_TARGET
