// gru_step_avx512vnni (tier 140): the stored int8 input and state turned into unsigned bytes in place,
// 8 positions x 16 units per register block (two 8-row weight panels side by side, the first in the
// low 256 bits) with the 512-bit unsigned x signed dot product; a gate's last odd panel runs as a
// chunk of 8 units. The 128 x row-sum corrections of all panels are computed once per call.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/native/gru.hpp"
#include "qm-engine/native/gru_gates.hpp"
#include "qm-engine/native/target.hpp"
#include "qm-engine/native/tile_layout.hpp"

namespace qm_engine::native {
namespace {

// Positions per register block: each products call keeps one accumulator per position, eight in
// all, for the same 16 or 8 weight rows.
constexpr std::int32_t kGroup = 8;

// Weights of depth group g for 16 units: a panel stores each group as 32 bytes, 4 consecutive
// depth bytes for each of its 8 rows. The group at 32 * g of this panel fills the low 256 bits,
// and the same group of the next panel, panel_bytes further on, fills the high 256 bits.
QM_TARGET_AVX512 inline __m512i unit_pair(const std::int8_t* panel, std::size_t panel_bytes, std::int32_t g) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + 32 * static_cast<std::size_t>(g)));
  const __m256i hi =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + panel_bytes + 32 * static_cast<std::size_t>(g)));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// 16 rows (two panels from `panel`), 8 positions of unsigned bytes with row stride ld.
QM_TARGET_AVX512 inline void products16(const std::int8_t* u, std::int32_t ld, std::int32_t H,
                                        const std::int8_t* panel, std::size_t panel_bytes, __m512i t, __m512i* acc) {
#pragma GCC unroll 8
  for (int i = 0; i < kGroup; ++i) acc[i] = _mm512_setzero_si512();
  // Each step covers 4 depths: the 4 unsigned bytes of a position at depth 4g are broadcast to
  // every lane and multiplied with each row's 4 signed weights, adding one 32-bit partial sum per
  // row.
  for (std::int32_t g = 0; g < H / 4; ++g) {
    const __m512i w = unit_pair(panel, panel_bytes, g);
#pragma GCC unroll 8
    for (int i = 0; i < kGroup; ++i)
      acc[i] = _mm512_dpbusd_epi32(acc[i], _mm512_set1_epi32(gru_load4(u + static_cast<std::size_t>(i) * ld + 4 * g)), w);
  }
#pragma GCC unroll 8
  // Each unsigned byte is 128 above the stored int8 value, so a raw sum exceeds the signed one by
  // 128 times the row's weight sum, which is the matching lane of t; subtracting it leaves the
  // exact signed dot product.
  for (int i = 0; i < kGroup; ++i) acc[i] = _mm512_sub_epi32(acc[i], t);
}

// 8 rows (one panel), 8 positions.
QM_TARGET_AVX512 inline void products8(const std::int8_t* u, std::int32_t ld, std::int32_t H,
                                       const std::int8_t* panel, __m256i t, __m256i* acc) {
#pragma GCC unroll 8
  for (int i = 0; i < kGroup; ++i) acc[i] = _mm256_setzero_si256();
  for (std::int32_t g = 0; g < H / 4; ++g) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + 32 * static_cast<std::size_t>(g)));
#pragma GCC unroll 8
    for (int i = 0; i < kGroup; ++i)
      acc[i] = _mm256_dpbusd_epi32(acc[i], _mm256_set1_epi32(gru_load4(u + static_cast<std::size_t>(i) * ld + 4 * g)), w);
  }
#pragma GCC unroll 8
  for (int i = 0; i < kGroup; ++i) acc[i] = _mm256_sub_epi32(acc[i], t);
}

// Bound on the panels of the three gates: 3 * H rows at 8 rows a panel, so the two correction
// arrays of the step fit on the stack for any H up to kGruMaxHidden.
constexpr std::int32_t kMaxPanels = 3 * kGruMaxHidden / 8;

// 128 x the weight sum of each row of every panel (the unsigned inputs' excess), once per call.
QM_TARGET_AVX512 void corrections(const std::int8_t* w, std::size_t panel_bytes, std::int32_t panels,
                                  std::int32_t groups, __m256i* out) {
  // Every byte is 0x80, read as unsigned 128 by the dot product, so one group step adds 128 times
  // the sum of a row's 4 weights to its lane; weights 1, -2, 3, 0 add 256.
  const __m256i bytes128 = _mm256_set1_epi8(static_cast<char>(0x80));
  for (std::int32_t p = 0; p < panels; ++p) {
    __m256i t = _mm256_setzero_si256();
    for (std::int32_t g = 0; g < groups; ++g)
      t = _mm256_dpbusd_epi32(
          t, bytes128, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + panel_bytes * p + 32 * g)));
    // One 8-lane vector per panel, with lane r for row r of that panel.
    out[p] = t;
  }
}

// Corrections for the 16 rows from row on, in the same order as unit_pair: panel row / 8 low and
// the next panel high. row must be a multiple of 8.
QM_TARGET_AVX512 inline __m512i correction_pair(const __m256i* c, std::int32_t row) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(c[row / 8]), c[row / 8 + 1], 1);
}

}  // namespace

QM_TARGET_AVX512 void gru_step_avx512vnni(std::int32_t M, std::int32_t H, std::int8_t* x8, std::int32_t ldx,
                                          std::int8_t* h8, std::int32_t ldh, const std::int8_t* w_ih,
                                          const std::int8_t* w_hh, const float* s_ih, const float* t_ih,
                                          const float* s_hh, const float* t_hh, const float* bias_r,
                                          const float* bias_z, const float* b_in, const float* b_hn, Half* state,
                                          std::int32_t ld_state, float* out, std::int32_t ldo) {
  // The bytes are flipped in place before any products, so both buffers hold the unsigned form
  // after the call returns.
  gru_flip_rows(x8, M, H, ldx);
  gru_flip_rows(h8, M, H, ldh);
  const std::size_t panel_bytes = 32 * tile_groups(H);
  __m256i c_in[kMaxPanels], c_rec[kMaxPanels];
  // Each weight matrix holds 3 * H rows in 3 * H / 8 panels of H / 4 depth groups; computed once
  // here and reused by every block of positions.
  corrections(w_ih, panel_bytes, 3 * H / 8, H / 4, c_in);
  corrections(w_hh, panel_bytes, 3 * H / 8, H / 4, c_rec);
  // H = 40 gives 32: each gate runs units 0 to 15 and 16 to 31 as panel pairs, then units 32 to 39
  // as one 8-unit chunk; H = 48 has no chunk.
  const std::int32_t wide_units = H / 16 * 16;  // units covered by 16-unit chunks; the rest is one panel
  const GruStepArgs a{H, s_ih, t_ih, s_hh, t_hh, bias_r, bias_z, b_in, b_hn, state, ld_state, out, ldo};
  // Row row lives in panel row / 8; with H = 24, gate 1 and j = 16 is row 40, panel 5.
  auto panel_at = [&](const std::int8_t* w, std::int32_t row) { return w + panel_bytes * (row / 8); };

  __m512i acc16[kGroup];
  __m256i acc8[kGroup];
  // m0 steps by 8, and the loop ends once fewer than 8 positions remain.
  for (std::int32_t m0 = 0; m0 + kGroup <= M; m0 += kGroup) {
    const std::int8_t* xg = x8 + static_cast<std::size_t>(m0) * ldx;
    const std::int8_t* hg = h8 + static_cast<std::size_t>(m0) * ldh;
    for (std::int32_t gate = 0; gate < 3; ++gate) {
      std::int32_t j = 0;
      for (; j < wide_units; j += 16) {
        // The input products of all three gates, rows gate * H + j, are stored with the
        // block-local position i before any recurrent product of the block.
        products16(xg, ldx, H, panel_at(w_ih, gate * H + j), panel_bytes, correction_pair(c_in, gate * H + j), acc16);
        for (int i = 0; i < kGroup; ++i) gru_store_gx16(a, i, gate * H + j, acc16[i]);
      }
      if (j < H) {
        products8(xg, ldx, H, panel_at(w_ih, gate * H + j), c_in[(gate * H + j) / 8], acc8);
        for (int i = 0; i < kGroup; ++i) gru_store_gx8(a, i, gate * H + j, acc8[i]);
      }
    }
    // The first two recurrent gates are stored with the gate and the unit index j rather than the
    // matrix row.
    for (std::int32_t gate = 0; gate < 2; ++gate) {
      std::int32_t j = 0;
      for (; j < wide_units; j += 16) {
        products16(hg, ldh, H, panel_at(w_hh, gate * H + j), panel_bytes, correction_pair(c_rec, gate * H + j), acc16);
        for (int i = 0; i < kGroup; ++i) gru_store_rz16(a, gate, i, j, acc16[i]);
      }
      if (j < H) {
        products8(hg, ldh, H, panel_at(w_hh, gate * H + j), c_rec[(gate * H + j) / 8], acc8);
        for (int i = 0; i < kGroup; ++i) gru_store_rz8(a, gate, i, j, acc8[i]);
      }
    }
    // The third recurrent gate runs last in each block, after the block's input and first two
    // recurrent results were stored. Its stores take both the block-local i and the absolute
    // position m0 + i.
    std::int32_t j = 0;
    for (; j < wide_units; j += 16) {
      products16(hg, ldh, H, panel_at(w_hh, 2 * H + j), panel_bytes, correction_pair(c_rec, 2 * H + j), acc16);
      for (int i = 0; i < kGroup; ++i) gru_store_state16(a, i, m0 + i, j, acc16[i]);
    }
    if (j < H) {
      products8(hg, ldh, H, panel_at(w_hh, 2 * H + j), c_rec[(2 * H + j) / 8], acc8);
      for (int i = 0; i < kGroup; ++i) gru_store_state8(a, i, m0 + i, j, acc8[i]);
    }
  }
}

}  // namespace qm_engine::native
