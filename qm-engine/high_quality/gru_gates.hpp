#pragma once
// The gate arithmetic shared by the GRU step kernels, on N = 8 or 16 units of one position (lane
// traits F32x8 / F32x16): the dequantisation of each side's sums, the three gates and the new state
// with its half-precision store. Every member runs these same operations in the same order, so all
// tiers agree bit for bit.
//
// Kernel-internal: include after the file's target opening (target.hpp); the anonymous namespace
// gives each step kernel file its own copy.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/float_lanes.hpp"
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
// place (rows of H bytes, H a multiple of 8, row stride ld). Rows that follow one another without a
// gap are flipped as one run, 32 bytes at a time.
QM_TARGET_AVX2 inline void gru_flip_rows(std::int8_t* p, std::int32_t rows, std::int32_t H, std::int32_t ld) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(0x80));
  const __m256i top32 = _mm256_set1_epi8(static_cast<char>(0x80));
  const bool one_run = ld == H;
  const std::int32_t runs = one_run ? 1 : rows;
  const std::size_t run_bytes = one_run ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(H)
                                        : static_cast<std::size_t>(H);
  for (std::int32_t m = 0; m < runs; ++m) {
    std::int8_t* r = p + static_cast<std::size_t>(m) * ld;
    std::size_t k = 0;
    for (; k + 32 <= run_bytes; k += 32) {
      auto* v = reinterpret_cast<__m256i*>(r + k);
      _mm256_storeu_si256(v, _mm256_xor_si256(_mm256_loadu_si256(v), top32));
    }
    for (; k < run_bytes; k += 8) {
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

// Phase 1: the input side's pre-activation of rows row..row+N-1 at group position i.
template <class V>
inline void gru_store_gx(const GruStepArgs& a, std::int32_t i, std::int32_t row, typename V::I acc) {
  const typename V::T v = V::fmadd(V::load(a.s_ih + row), V::from_i32(acc), V::load(a.t_ih + row));
  V::store(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row, v);
}

// Phases 2 and 3: gate 0 (reset) or 1 (update) of units j..j+N-1 at group position i.
template <class V>
inline void gru_store_rz(const GruStepArgs& a, std::int32_t gate, std::int32_t i, std::int32_t j, typename V::I acc) {
  using T = typename V::T;
  const std::int32_t row = gate * a.H + j;
  const T gh = V::fmadd(V::load(a.s_hh + row), V::from_i32(acc), V::load(a.t_hh + row));
  const T gx = V::load(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row);
  const T bias = V::load((gate == 0 ? a.bias_r : a.bias_z) + j);
  const T g = rational_sigmoid<V>(V::add(V::add(gh, gx), bias));
  float* dst = (gate == 0 ? GRU_WORKSPACE.r : GRU_WORKSPACE.z) + static_cast<std::size_t>(i) * a.H + j;
  V::store(dst, g);
}

// Phase 4: the candidate and the new state of units j..j+N-1 at position m (group position i).
template <class V>
inline void gru_store_state(const GruStepArgs& a, std::int32_t i, std::int32_t m, std::int32_t j, typename V::I acc) {
  using T = typename V::T;
  const std::int32_t row = 2 * a.H + j;
  const T gh = V::fmadd(V::load(a.s_hh + row), V::from_i32(acc), V::load(a.t_hh + row));
  const T an = V::add(gh, V::load(a.b_hn + j));
  const T cn = V::add(V::load(a.b_in + j), V::load(GRU_WORKSPACE.gx + static_cast<std::size_t>(i) * 3 * a.H + row));
  const T r = V::load(GRU_WORKSPACE.r + static_cast<std::size_t>(i) * a.H + j);
  const T z = V::load(GRU_WORKSPACE.z + static_cast<std::size_t>(i) * a.H + j);
  const T n = rational_tanh<V>(V::fmadd(an, r, cn));
  Half* s = a.state + static_cast<std::size_t>(m) * a.ld_state + j;
  const T h = V::load_half(s);
  const T hn = V::fmadd(V::sub(h, n), z, n);
  V::store(a.out + static_cast<std::size_t>(m) * a.ldo + j, hn);
  V::store_half(s, hn);
}

}  // namespace
}  // namespace qm_engine::native
