// gru_step_avxvnni (tier 130): the stored int8 input and state turned into unsigned bytes in place
// (top bit flipped), 12 positions x 8 units per register block with the 256-bit unsigned x signed
// four-byte dot product, minus 128 x each row's weight sum, computed once per call for every panel.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm-engine/high_quality/gru.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

QM_BEGIN_TARGET(QM_ISA_AVXVNNI)

#include "qm-engine/high_quality/gru_gates.hpp"

namespace qm_engine::native {
namespace {

constexpr std::int32_t kGroup = 12;
constexpr std::int32_t kMaxPanels = 3 * kGruMaxHidden / 8;

QM_TARGET_AVXVNNI __m256i correction(const std::int8_t* block, std::int32_t groups) {
  const __m256i bytes128 = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i t = _mm256_setzero_si256();
  for (std::int32_t g = 0; g < groups; ++g)
    t = QM_DPBUSD256(t, bytes128, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * g)));
  return t;
}

QM_TARGET_AVXVNNI inline void products(const std::int8_t* u, std::int32_t ld, std::int32_t H,
                                       const std::int8_t* block, __m256i t, __m256i* acc) {
#pragma GCC unroll 12
  for (int i = 0; i < kGroup; ++i) acc[i] = _mm256_setzero_si256();
  for (std::int32_t g = 0; g < H / 4; ++g) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * static_cast<std::size_t>(g)));
#pragma GCC unroll 12
    for (int i = 0; i < kGroup; ++i)
      acc[i] = QM_DPBUSD256(acc[i], _mm256_set1_epi32(gru_load4(u + static_cast<std::size_t>(i) * ld + 4 * g)), w);
  }
#pragma GCC unroll 12
  for (int i = 0; i < kGroup; ++i) acc[i] = _mm256_sub_epi32(acc[i], t);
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
  const std::int32_t blocks = H / 8;
  __m256i t_in[kMaxPanels];
  __m256i t_rec[kMaxPanels];
  for (std::int32_t b = 0; b < 3 * blocks; ++b) {
    t_in[b] = correction(w_ih + block_bytes * b, H / 4);
    t_rec[b] = correction(w_hh + block_bytes * b, H / 4);
  }
  const GruStepArgs a{H, s_ih, t_ih, s_hh, t_hh, bias_r, bias_z, b_in, b_hn, state, ld_state, out, ldo};

  __m256i acc[kGroup];
  for (std::int32_t m0 = 0; m0 + kGroup <= M; m0 += kGroup) {
    const std::int8_t* xg = x8 + static_cast<std::size_t>(m0) * ldx;
    const std::int8_t* hg = h8 + static_cast<std::size_t>(m0) * ldh;
    for (std::int32_t b = 0; b < 3 * blocks; ++b) {
      products(xg, ldx, H, w_ih + block_bytes * b, t_in[b], acc);
      for (int i = 0; i < kGroup; ++i) gru_store_gx<F32x8>(a, i, 8 * b, acc[i]);
    }
    for (std::int32_t gate = 0; gate < 2; ++gate)
      for (std::int32_t b = 0; b < blocks; ++b) {
        const std::int32_t panel = gate * blocks + b;
        products(hg, ldh, H, w_hh + block_bytes * panel, t_rec[panel], acc);
        for (int i = 0; i < kGroup; ++i) gru_store_rz<F32x8>(a, gate, i, 8 * b, acc[i]);
      }
    for (std::int32_t b = 0; b < blocks; ++b) {
      const std::int32_t panel = 2 * blocks + b;
      products(hg, ldh, H, w_hh + block_bytes * panel, t_rec[panel], acc);
      for (int i = 0; i < kGroup; ++i) gru_store_state<F32x8>(a, i, m0 + i, 8 * b, acc[i]);
    }
  }
}

}  // namespace qm_engine::native

QM_END_TARGET
