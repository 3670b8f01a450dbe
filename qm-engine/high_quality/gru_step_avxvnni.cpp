// gru_step_avxvnni (tier 130): the stored int8 input and state turned into unsigned bytes in place
// (top bit flipped), 12 positions x 8 units per register block with the 256-bit unsigned x signed
// four-byte dot product, started at minus 128 x each row's weight sum, computed once per call for
// every panel.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm-engine/high_quality/fixed_depth.hpp"
#include "qm-engine/high_quality/gru.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

QM_BEGIN_TARGET(QM_ISA_AVXVNNI)

#include "qm-engine/high_quality/gru_gates.hpp"
#include "qm-engine/high_quality/qgemm_vnni_core.hpp"

namespace qm_engine::native {
namespace {

constexpr std::int32_t kGroup = 12;
constexpr std::int32_t kMaxPanels = 3 * kGruMaxHidden / 8;

// Minus 128 x the weight sum of each row of a panel: the depth loop's start value.
QM_TARGET_AVXVNNI __m256i start_value(const std::int8_t* block, std::int32_t groups) {
  const __m256i bytes128 = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i t = _mm256_setzero_si256();
  for (std::int32_t g = 0; g < groups; ++g)
    t = QM_DPBUSD256(t, bytes128, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * g)));
  return _mm256_sub_epi32(_mm256_setzero_si256(), t);
}

// The exact sums of one panel for the group's positions into out. The accumulators are locals,
// written to out once after the depth loop: the products' byte reads could otherwise alias out, and
// GCC would store every accumulator at every step. Out of line, so that the accumulators have the
// registers to themselves. HC: H and the row strides as one compile-time constant
// (fixed_depth.hpp), or 0 when they are known only at run time.
template <std::int32_t HC>
__attribute__((noinline)) QM_TARGET_AVXVNNI void products(const std::int8_t* u, std::int32_t ld, std::int32_t H,
                                                           const std::int8_t* block, __m256i start, __m256i* out) {
  const std::size_t stride = static_cast<std::size_t>(depth_of<HC>(ld));
  __m256i acc[kGroup];
#pragma GCC unroll 12
  for (int i = 0; i < kGroup; ++i) acc[i] = start;
  const std::int32_t groups = depth_of<HC>(H) / 4;
  for (std::int32_t g = 0; g < groups; ++g) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * static_cast<std::size_t>(g)));
#pragma GCC unroll 12
    for (int i = 0; i < kGroup; ++i) acc[i] = vnni256_core::dpbusd_broadcast(acc[i], w, u + i * stride + 4 * g);
  }
#pragma GCC unroll 12
  for (int i = 0; i < kGroup; ++i) out[i] = acc[i];
}

template <std::int32_t HC>
QM_TARGET_AVXVNNI void step_all(const GruStepArgs& a, std::int32_t M, const std::int8_t* x8, std::int32_t ldx,
                                const std::int8_t* h8, std::int32_t ldh, const std::int8_t* w_ih,
                                const std::int8_t* w_hh, const __m256i* t_in, const __m256i* t_rec) {
  const std::int32_t H = a.H;
  const std::size_t block_bytes = 32 * tile_groups(H);
  const std::int32_t blocks = H / 8;
  __m256i acc[kGroup];
  for (std::int32_t m0 = 0; m0 + kGroup <= M; m0 += kGroup) {
    const std::int8_t* xg = x8 + static_cast<std::size_t>(m0) * ldx;
    const std::int8_t* hg = h8 + static_cast<std::size_t>(m0) * ldh;
    for (std::int32_t b = 0; b < 3 * blocks; ++b) {
      products<HC>(xg, ldx, H, w_ih + block_bytes * b, t_in[b], acc);
      for (int i = 0; i < kGroup; ++i) gru_store_gx<F32x8>(a, i, 8 * b, acc[i]);
    }
    for (std::int32_t gate = 0; gate < 2; ++gate)
      for (std::int32_t b = 0; b < blocks; ++b) {
        const std::int32_t panel = gate * blocks + b;
        products<HC>(hg, ldh, H, w_hh + block_bytes * panel, t_rec[panel], acc);
        for (int i = 0; i < kGroup; ++i) gru_store_rz<F32x8>(a, gate, i, 8 * b, acc[i]);
      }
    for (std::int32_t b = 0; b < blocks; ++b) {
      const std::int32_t panel = 2 * blocks + b;
      products<HC>(hg, ldh, H, w_hh + block_bytes * panel, t_rec[panel], acc);
      for (int i = 0; i < kGroup; ++i) gru_store_state<F32x8>(a, i, m0 + i, 8 * b, acc[i]);
    }
  }
}

}  // namespace

QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(gru_step_avxvnni)(
    std::int32_t M, std::int32_t H, std::int8_t* x8, std::int32_t ldx, std::int8_t* h8, std::int32_t ldh,
    const std::int8_t* w_ih, const std::int8_t* w_hh, const float* s_ih, const float* t_ih, const float* s_hh,
    const float* t_hh, const float* bias_r, const float* bias_z, const float* b_in, const float* b_hn, Half* state,
    std::int32_t ld_state, float* out, std::int32_t ldo) {
  gru_flip_rows(x8, M, H, ldx);
  gru_flip_rows(h8, M, H, ldh);
  const std::size_t block_bytes = 32 * tile_groups(H);
  __m256i start_in[kMaxPanels];
  __m256i start_rec[kMaxPanels];
  for (std::int32_t b = 0; b < 3 * (H / 8); ++b) {
    start_in[b] = start_value(w_ih + block_bytes * b, H / 4);
    start_rec[b] = start_value(w_hh + block_bytes * b, H / 4);
  }
  const GruStepArgs a{H, s_ih, t_ih, s_hh, t_hh, bias_r, bias_z, b_in, b_hn, state, ld_state, out, ldo};
  // The network's shape (H = 72, rows of 72 bytes) with constant offsets, any other at run time.
  if (H == kGruMaxHidden && ldx == H && ldh == H)
    step_all<kGruMaxHidden>(a, M, x8, ldx, h8, ldh, w_ih, w_hh, start_in, start_rec);
  else
    step_all<0>(a, M, x8, ldx, h8, ldh, w_ih, w_hh, start_in, start_rec);
}

}  // namespace qm_engine::native

QM_END_TARGET
