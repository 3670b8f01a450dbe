#pragma once
// The gate arithmetic shared by the GRU step kernels, on 8 (or 16) units of one position: the
// dequantisation of each side's sums, the three gates and the new state with its half-precision
// store. Every member runs these same operations in the same order, so all tiers agree bit for bit.
//
// Kernel-internal: the anonymous namespace gives each step kernel file its own copy.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/gru.hpp"
#include "qm-engine/high_quality/rational_tanh.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

inline std::int32_t gru_load4(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The VNNI members' unsigned form of a stored int8 matrix: the top bit of every byte flipped in
// place (rows of H bytes, H a multiple of 8, row stride ld).
inline void gru_flip_rows(std::int8_t* p, std::int32_t rows, std::int32_t H, std::int32_t ld) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(0x80));
  for (std::int32_t m = 0; m < rows; ++m) {
    std::int8_t* r = p + static_cast<std::size_t>(m) * ld;
    for (std::int32_t k = 0; k < H; k += 8) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + k));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r + k), _mm_xor_si128(v, top));
    }
  }
}

// The operands of one step call, as the kernels read them.
struct GruStepArgs {
  std::int32_t H;
  const float* s_ih;
  const float* t_ih;
  const float* s_hh;
  const float* t_hh;
  const float* bias_r;
  const float* bias_z;
  const float* b_in;
  const float* b_hn;
  Half* state;
  std::int32_t ld_state;
  float* out;
  std::int32_t ldo;
};

// Phase 1: the input side's pre-activation of rows row..row+7 at group position i.
QM_TARGET_AVX2 inline void gru_store_gx8(const GruStepArgs& a, std::int32_t i, std::int32_t row, __m256i acc) {
  const __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(a.s_ih + row), _mm256_cvtepi32_ps(acc), _mm256_loadu_ps(a.t_ih + row));
  _mm256_storeu_ps(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row, v);
}

// Phases 2 and 3: gate 0 (reset) or 1 (update) of units j..j+7 at group position i.
QM_TARGET_AVX2 inline void gru_store_rz8(const GruStepArgs& a, std::int32_t gate, std::int32_t i, std::int32_t j,
                                         __m256i acc) {
  const std::int32_t row = gate * a.H + j;
  const __m256 gh = _mm256_fmadd_ps(_mm256_loadu_ps(a.s_hh + row), _mm256_cvtepi32_ps(acc), _mm256_loadu_ps(a.t_hh + row));
  const __m256 gx = _mm256_loadu_ps(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row);
  const __m256 bias = _mm256_loadu_ps((gate == 0 ? a.bias_r : a.bias_z) + j);
  const __m256 g = rational_sigmoid8(_mm256_add_ps(_mm256_add_ps(gh, gx), bias));
  float* dst = (gate == 0 ? GRU_WORKSPACE.r : GRU_WORKSPACE.z) + static_cast<std::size_t>(i) * a.H + j;
  _mm256_storeu_ps(dst, g);
}

// Phase 4: the candidate and the new state of units j..j+7 at position m (group position i).
QM_TARGET_AVX2 inline void gru_store_state8(const GruStepArgs& a, std::int32_t i, std::int32_t m, std::int32_t j,
                                            __m256i acc) {
  const std::int32_t row = 2 * a.H + j;
  const __m256 gh = _mm256_fmadd_ps(_mm256_loadu_ps(a.s_hh + row), _mm256_cvtepi32_ps(acc), _mm256_loadu_ps(a.t_hh + row));
  const __m256 an = _mm256_add_ps(gh, _mm256_loadu_ps(a.b_hn + j));
  const __m256 cn = _mm256_add_ps(_mm256_loadu_ps(a.b_in + j),
                                  _mm256_loadu_ps(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row));
  const __m256 r = _mm256_loadu_ps(GRU_WORKSPACE.r + static_cast<std::size_t>(i) * a.H + j);
  const __m256 z = _mm256_loadu_ps(GRU_WORKSPACE.z + static_cast<std::size_t>(i) * a.H + j);
  const __m256 n = rational_tanh8(_mm256_fmadd_ps(an, r, cn));
  Half* s = a.state + static_cast<std::size_t>(m) * a.ld_state + j;
  const __m256 h = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  const __m256 hn = _mm256_fmadd_ps(_mm256_sub_ps(h, n), z, n);
  _mm256_storeu_ps(a.out + static_cast<std::size_t>(m) * a.ldo + j, hn);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm256_cvtps_ph(hn, _MM_FROUND_TO_NEAREST_INT));
}

// The 16-unit forms of the three phases (tier 140): the same operations on 16 lanes, with the
// reciprocal taken by 8-lane halves.
QM_TARGET_AVX512 inline void gru_store_gx16(const GruStepArgs& a, std::int32_t i, std::int32_t row, __m512i acc) {
  const __m512 v = _mm512_fmadd_ps(_mm512_loadu_ps(a.s_ih + row), _mm512_cvtepi32_ps(acc), _mm512_loadu_ps(a.t_ih + row));
  _mm512_storeu_ps(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row, v);
}

QM_TARGET_AVX512 inline void gru_store_rz16(const GruStepArgs& a, std::int32_t gate, std::int32_t i, std::int32_t j,
                                            __m512i acc) {
  const std::int32_t row = gate * a.H + j;
  const __m512 gh = _mm512_fmadd_ps(_mm512_loadu_ps(a.s_hh + row), _mm512_cvtepi32_ps(acc), _mm512_loadu_ps(a.t_hh + row));
  const __m512 gx = _mm512_loadu_ps(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row);
  const __m512 bias = _mm512_loadu_ps((gate == 0 ? a.bias_r : a.bias_z) + j);
  const __m512 g = rational_sigmoid16(_mm512_add_ps(_mm512_add_ps(gh, gx), bias));
  float* dst = (gate == 0 ? GRU_WORKSPACE.r : GRU_WORKSPACE.z) + static_cast<std::size_t>(i) * a.H + j;
  _mm512_storeu_ps(dst, g);
}

QM_TARGET_AVX512 inline void gru_store_state16(const GruStepArgs& a, std::int32_t i, std::int32_t m, std::int32_t j,
                                               __m512i acc) {
  const std::int32_t row = 2 * a.H + j;
  const __m512 gh = _mm512_fmadd_ps(_mm512_loadu_ps(a.s_hh + row), _mm512_cvtepi32_ps(acc), _mm512_loadu_ps(a.t_hh + row));
  const __m512 an = _mm512_add_ps(gh, _mm512_loadu_ps(a.b_hn + j));
  const __m512 cn = _mm512_add_ps(_mm512_loadu_ps(a.b_in + j),
                                  _mm512_loadu_ps(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row));
  const __m512 r = _mm512_loadu_ps(GRU_WORKSPACE.r + static_cast<std::size_t>(i) * a.H + j);
  const __m512 z = _mm512_loadu_ps(GRU_WORKSPACE.z + static_cast<std::size_t>(i) * a.H + j);
  const __m512 n = rational_tanh16(_mm512_fmadd_ps(an, r, cn));
  Half* s = a.state + static_cast<std::size_t>(m) * a.ld_state + j;
  const __m512 h = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  const __m512 hn = _mm512_fmadd_ps(_mm512_sub_ps(h, n), z, n);
  _mm512_storeu_ps(a.out + static_cast<std::size_t>(m) * a.ldo + j, hn);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), _mm512_cvtps_ph(hn, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

}  // namespace
}  // namespace qm_engine::native
