// gru_step_avx2 (tier 120): both stored int8 matrices sign-extended to 16 bits and both weight
// matrices pair-interleaved into GRU_AVX2_SCRATCH at every call, then 12 positions x 8 units per
// register block with 16-bit pair multiply-adds into exact 32-bit sums.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm-engine/high_quality/fixed_depth.hpp"
#include "qm-engine/high_quality/gru.hpp"
#include "qm-engine/high_quality/kernel_scratch.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

QM_BEGIN_TARGET(QM_ISA_AVX2)

#include "qm-engine/high_quality/gru_gates.hpp"
#include "qm-engine/high_quality/qgemm_avx2_core.hpp"

namespace qm_engine::native {
namespace {

constexpr std::int32_t kGroup = 12;

// rows x H bytes (row stride ld) to 16 bits, row stride H.
QM_TARGET_AVX2 void widen_rows(const std::int8_t* src, std::int32_t rows, std::int32_t H, std::int32_t ld,
                               std::int16_t* dst) {
  for (std::int32_t m = 0; m < rows; ++m) {
    const std::int8_t* s = src + static_cast<std::size_t>(m) * ld;
    std::int16_t* d = dst + static_cast<std::size_t>(m) * H;
    for (std::int32_t k = 0; k < H; k += 8) {
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_cvtepi8_epi16(b));
    }
  }
}

// Every 32-byte unit (rows 0..7 x inputs 4g..4g+3) becomes 16 bytes of (row r: inputs 4g, 4g+1) for
// r = 0..7, then 16 bytes of (row r: inputs 4g+2, 4g+3).
QM_TARGET_AVX2 void pair_interleave(const std::int8_t* w, std::size_t bytes, std::int8_t* dst) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (std::size_t u = 0; u < bytes; u += 32) {
    const __m256i unit = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + u));
    const __m256i ordered = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(unit, pairs), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + u), ordered);
  }
}

// out[i] = sum_k W[row0 + r][k] * x[i][k] for the 8 rows of one interleaved block, 12 positions.
// Kept out of line so that its 12 accumulators get the registers to themselves. HC: H as a
// compile-time constant (fixed_depth.hpp), so the 12 positions sit at constant offsets from one
// pointer, or 0 when it is known only at run time.
template <std::int32_t HC>
__attribute__((noinline)) QM_TARGET_AVX2 void products(const std::int16_t* x, std::int32_t H, const std::int8_t* block,
                                                        __m256i* out) {
  const std::int32_t h = depth_of<HC>(H);
  __m256i acc[kGroup];
#pragma GCC unroll 12
  for (int i = 0; i < kGroup; ++i) acc[i] = _mm256_setzero_si256();
  for (std::int32_t j = 0; j < h / 2; ++j) {
    const __m256i w = _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * j)));
#pragma GCC unroll 12
    for (int i = 0; i < kGroup; ++i) acc[i] = avx2_core::madd_pair(acc[i], w, x + static_cast<std::size_t>(i) * h + 2 * j);
  }
#pragma GCC unroll 12
  for (int i = 0; i < kGroup; ++i) _mm256_storeu_si256(out + i, acc[i]);
}

template <std::int32_t HC>
QM_TARGET_AVX2 void step_all(const GruStepArgs& a, std::int32_t M, const GruAvx2Scratch& scratch) {
  const std::int32_t H = a.H;
  const std::size_t block_bytes = 32 * tile_groups(H);
  const std::int32_t blocks = H / 8;
  __m256i acc[kGroup];
  for (std::int32_t m0 = 0; m0 + kGroup <= M; m0 += kGroup) {
    const std::int16_t* xg = scratch.input16 + static_cast<std::size_t>(m0) * H;
    const std::int16_t* hg = scratch.state16 + static_cast<std::size_t>(m0) * H;
    for (std::int32_t b = 0; b < 3 * blocks; ++b) {
      products<HC>(xg, H, scratch.input_weights + block_bytes * b, acc);
      for (int i = 0; i < kGroup; ++i) gru_store_gx<F32x8>(a, i, 8 * b, acc[i]);
    }
    for (std::int32_t gate = 0; gate < 2; ++gate)
      for (std::int32_t b = 0; b < blocks; ++b) {
        products<HC>(hg, H, scratch.recurrent_weights + block_bytes * (gate * blocks + b), acc);
        for (int i = 0; i < kGroup; ++i) gru_store_rz<F32x8>(a, gate, i, 8 * b, acc[i]);
      }
    for (std::int32_t b = 0; b < blocks; ++b) {
      products<HC>(hg, H, scratch.recurrent_weights + block_bytes * (2 * blocks + b), acc);
      for (int i = 0; i < kGroup; ++i) gru_store_state<F32x8>(a, i, m0 + i, 8 * b, acc[i]);
    }
  }
}

}  // namespace

QM_TARGET_AVX2 void gru_step_avx2(std::int32_t M, std::int32_t H, std::int8_t* x8, std::int32_t ldx, std::int8_t* h8,
                                  std::int32_t ldh, const std::int8_t* w_ih, const std::int8_t* w_hh,
                                  const float* s_ih, const float* t_ih, const float* s_hh, const float* t_hh,
                                  const float* bias_r, const float* bias_z, const float* b_in, const float* b_hn,
                                  Half* state, std::int32_t ld_state, float* out, std::int32_t ldo) {
  GruAvx2Scratch& scratch = GRU_AVX2_SCRATCH;
  const std::size_t matrix_bytes = tile_bytes(3 * H, H);
  widen_rows(x8, M, H, ldx, scratch.input16);
  widen_rows(h8, M, H, ldh, scratch.state16);
  pair_interleave(w_ih, matrix_bytes, scratch.input_weights);
  pair_interleave(w_hh, matrix_bytes, scratch.recurrent_weights);
  const GruStepArgs a{H, s_ih, t_ih, s_hh, t_hh, bias_r, bias_z, b_in, b_hn, state, ld_state, out, ldo};
  // The network's hidden size with constant offsets, any other at run time.
  if (H == kGruMaxHidden)
    step_all<kGruMaxHidden>(a, M, scratch);
  else
    step_all<0>(a, M, scratch);
}

}  // namespace qm_engine::native

QM_END_TARGET
