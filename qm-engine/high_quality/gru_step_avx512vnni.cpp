// gru_step_avx512vnni (tier 140): the stored int8 input and state turned into unsigned bytes in place,
// 12 positions (then 8) x 16 units per register block (two 8-row weight panels side by side, the first in the
// low 256 bits) with the 512-bit unsigned x signed dot product; a gate's last odd panel runs as a
// chunk of 8 units. The 128 x row-sum corrections of all panels are computed once per call.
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
// the depth loops' start values.
QM_TARGET_AVX512 void corrections(const std::int8_t* w, std::size_t panel_bytes, std::int32_t panels,
                                  std::int32_t groups, __m256i* out) {
  const __m256i bytes128 = _mm256_set1_epi8(static_cast<char>(0x80));
  for (std::int32_t p = 0; p < panels; ++p) {
    __m256i t = _mm256_setzero_si256();
    for (std::int32_t g = 0; g < groups; ++g)
      t = _mm256_dpbusd_epi32(
          t, bytes128, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + panel_bytes * p + 32 * g)));
    out[p] = _mm256_sub_epi32(_mm256_setzero_si256(), t);
  }
}

QM_TARGET_AVX512 inline __m512i correction_pair(const __m256i* c, std::int32_t row) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(c[row / 8]), c[row / 8 + 1], 1);
}

// One group of NP positions from m0 (rows xg and hg): the input side of all three gates, the reset
// and update gates, then the candidate and the new state.
template <int NP, std::int32_t HC>
QM_TARGET_AVX512 void step_group(const GruStepArgs& a, std::int32_t m0, const std::int8_t* xg, std::int32_t ldx,
                                 const std::int8_t* hg, std::int32_t ldh,
                                 const std::int8_t* w_ih, const std::int8_t* w_hh, std::size_t panel_bytes,
                                 const __m256i* c_in, const __m256i* c_rec) {
  const std::int32_t H = a.H;
  const std::int32_t wide_units = H / 16 * 16;  // units covered by 16-unit chunks; the rest is one panel
  auto panel_at = [&](const std::int8_t* w, std::int32_t row) { return w + panel_bytes * (row / 8); };
  __m512i acc16[NP];
  __m256i acc8[NP];
  for (std::int32_t gate = 0; gate < 3; ++gate) {
    std::int32_t j = 0;
    for (; j < wide_units; j += 16) {
      dot_rows16<NP, HC>(xg, ldx, panel_at(w_ih, gate * H + j), panel_bytes, H, correction_pair(c_in, gate * H + j), acc16);
      for (int i = 0; i < NP; ++i) gru_store_gx<F32x16>(a, i, gate * H + j, acc16[i]);
    }
    if (j < H) {
      dot_rows8<NP, HC>(xg, ldx, panel_at(w_ih, gate * H + j), H, c_in[(gate * H + j) / 8], acc8);
      for (int i = 0; i < NP; ++i) gru_store_gx<F32x8>(a, i, gate * H + j, acc8[i]);
    }
  }
  for (std::int32_t gate = 0; gate < 2; ++gate) {
    std::int32_t j = 0;
    for (; j < wide_units; j += 16) {
      dot_rows16<NP, HC>(hg, ldh, panel_at(w_hh, gate * H + j), panel_bytes, H, correction_pair(c_rec, gate * H + j), acc16);
      for (int i = 0; i < NP; ++i) gru_store_rz<F32x16>(a, gate, i, j, acc16[i]);
    }
    if (j < H) {
      dot_rows8<NP, HC>(hg, ldh, panel_at(w_hh, gate * H + j), H, c_rec[(gate * H + j) / 8], acc8);
      for (int i = 0; i < NP; ++i) gru_store_rz<F32x8>(a, gate, i, j, acc8[i]);
    }
  }
  std::int32_t j = 0;
  for (; j < wide_units; j += 16) {
    dot_rows16<NP, HC>(hg, ldh, panel_at(w_hh, 2 * H + j), panel_bytes, H, correction_pair(c_rec, 2 * H + j), acc16);
    for (int i = 0; i < NP; ++i) gru_store_state<F32x16>(a, i, m0 + i, j, acc16[i]);
  }
  if (j < H) {
    dot_rows8<NP, HC>(hg, ldh, panel_at(w_hh, 2 * H + j), H, c_rec[(2 * H + j) / 8], acc8);
    for (int i = 0; i < NP; ++i) gru_store_state<F32x8>(a, i, m0 + i, j, acc8[i]);
  }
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
