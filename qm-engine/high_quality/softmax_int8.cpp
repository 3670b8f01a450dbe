// softmax_int8: the attention's row softmax straight from int32 scores to int8 probabilities. The
// exponential is one fused multiply-add into the float's bit pattern (Schraudolph's construction);
// no row maximum is subtracted, the exponent is clamped instead. Rows are walked 8 columns at a time
// (16 on tier 140 when the length is a multiple of 8); a remaining group of 4 and single columns
// finish as below, so any length is handled.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm-engine/high_quality/attention.hpp"
#include "qm-engine/high_quality/float_lanes.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

constexpr float kExpSlope = 12102203.0f;     // 2^23 / ln 2, rounded down
constexpr float kExpOffset8 = 1.0648668e9f;  // slightly below 127 * 2^23
constexpr float kExpOffset4 = 1.06505446e9f;

QM_TARGET_AVX2 inline void store_bytes8(__m256i v, std::int8_t* out) {
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(w, w));
}

QM_TARGET_AVX2 inline __m256 exp8(__m256 z) {
  z = _mm256_max_ps(z, _mm256_set1_ps(-87.0f));
  z = _mm256_min_ps(z, _mm256_set1_ps(88.0f));
  const __m256 t = _mm256_fmadd_ps(z, _mm256_set1_ps(kExpSlope), _mm256_set1_ps(kExpOffset8));
  return _mm256_castsi256_ps(_mm256_cvtps_epi32(t));
}

QM_TARGET_AVX512 inline __m512 exp16(__m512 z) {
  z = _mm512_max_ps(z, _mm512_set1_ps(-87.0f));
  z = _mm512_min_ps(z, _mm512_set1_ps(88.0f));
  const __m512 t = _mm512_fmadd_ps(z, _mm512_set1_ps(kExpSlope), _mm512_set1_ps(kExpOffset8));
  return _mm512_castsi512_ps(_mm512_cvtps_epi32(t));
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)) of the eight lanes, each sum as written.
QM_TARGET_AVX2 inline float lane_sum(__m256 l) {
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(l), _mm256_extractf128_ps(l, 1));  // l_k + l_k+4
  const __m128 quads = _mm_hadd_ps(pairs, pairs);  // (p0 + p1), (p2 + p3)
  return _mm_cvtss_f32(_mm_add_ss(quads, _mm_movehdup_ps(quads)));
}

// round(g * e) of 16 exponentials, as 32-bit values.
QM_TARGET_AVX512 inline __m512i probability_codes(__m512 vg, const float* e) {
  return _mm512_cvtps_epi32(_mm512_mul_ps(vg, _mm512_loadu_ps(e)));
}

// R rows of softmax_rows16 side by side, so that their chains of sums overlap; e[q] receives row q's
// exponentials.
template <int R>
QM_TARGET_AVX512 inline void softmax_row_group(const std::int32_t* const* s, std::int8_t* const* p, float* const* e,
                                               std::int32_t len, __m512 vx, float a) {
  const std::int32_t len16 = len / 16 * 16;
  __m256 lanes[R];
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) lanes[q] = _mm256_setzero_ps();
  for (std::int32_t j = 0; j < len16; j += 16) {
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) {
      const __m512 ej = exp16(_mm512_mul_ps(vx, _mm512_cvtepi32_ps(_mm512_loadu_si512(s[q] + j))));
      _mm512_storeu_ps(e[q] + j, ej);
      lanes[q] = _mm256_add_ps(lanes[q], _mm512_castps512_ps256(ej));
      lanes[q] = _mm256_add_ps(lanes[q], _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(ej), 1)));
    }
  }
  if (len16 < len) {
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) {
      const __m256 ej = exp8(_mm256_mul_ps(_mm512_castps512_ps256(vx),
                                           _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[q] + len16)))));
      _mm256_storeu_ps(e[q] + len16, ej);
      lanes[q] = _mm256_add_ps(lanes[q], ej);
    }
  }
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) {
    const __m512 vg = _mm512_set1_ps(a * (1.0f / lane_sum(lanes[q])));
    const float* eq = e[q];
    std::int32_t j = 0;
    for (; j + 64 <= len16; j += 64)
      _mm512_storeu_si512(p[q] + j, saturated_bytes64(probability_codes(vg, eq + j), probability_codes(vg, eq + j + 16),
                                                      probability_codes(vg, eq + j + 32),
                                                      probability_codes(vg, eq + j + 48)));
    for (; j < len16; j += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p[q] + j), _mm512_cvtsepi32_epi8(probability_codes(vg, eq + j)));
    if (len16 < len)
      store_bytes8(_mm256_cvtps_epi32(_mm256_mul_ps(_mm512_castps512_ps256(vg), _mm256_loadu_ps(e[q] + len16))),
                   p[q] + len16);
  }
}

// round(g * e) of 8 exponentials, as 32-bit values.
QM_TARGET_AVX2 inline __m256i probability_codes8(__m256 vg, const float* e) {
  return _mm256_cvtps_epi32(_mm256_mul_ps(vg, _mm256_loadu_ps(e)));
}

// R rows of length a multiple of 8 side by side in the 8-lane form, e[q] receiving row q's
// exponentials; the probabilities of four 8-column groups go out in one store.
template <int R>
QM_TARGET_AVX2 inline void softmax_row_group8(const std::int32_t* const* s, std::int8_t* const* p, float* const* e,
                                              std::int32_t len, __m256 vx, float a) {
  __m256 lanes[R];
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) lanes[q] = _mm256_setzero_ps();
  for (std::int32_t j = 0; j < len; j += 8) {
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) {
      const __m256 ej = exp8(_mm256_mul_ps(vx, _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[q] + j)))));
      _mm256_storeu_ps(e[q] + j, ej);
      lanes[q] = _mm256_add_ps(lanes[q], ej);
    }
  }
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) {
    const __m256 vg = _mm256_set1_ps(a * (1.0f / lane_sum(lanes[q])));
    const float* eq = e[q];
    std::int32_t j = 0;
    for (; j + 32 <= len; j += 32)
      F32x8::store_bytes4(p[q] + j, probability_codes8(vg, eq + j), probability_codes8(vg, eq + j + 8),
                          probability_codes8(vg, eq + j + 16), probability_codes8(vg, eq + j + 24));
    for (; j < len; j += 8) store_bytes8(probability_codes8(vg, eq + j), p[q] + j);
  }
}

// The rows, outputs and exponential buffers of R rows from row r on. Rows go in groups (four on 16
// lanes, then pairs; pairs on 8 lanes) while they fit kPairLength, the earlier rows of a group keeping
// their exponentials in local buffers, then one at a time, so row_scratch ends with the last row's
// exponentials as always.
constexpr std::int32_t kPairLength = 256;

template <int R>
struct RowGroup {
  const std::int32_t* s[R];
  std::int8_t* p[R];
  float* e[R];
};

// Rows r..r+R-1: the first R-1 keep their exponentials in first[0..R-2], the last in row_scratch.
template <int R>
RowGroup<R> row_group(const std::int32_t* S, std::int8_t* P, std::int32_t len, std::int32_t r, float (*first)[kPairLength],
                      float* row_scratch) {
  RowGroup<R> g;
  for (int q = 0; q < R; ++q) {
    const std::size_t at = static_cast<std::size_t>(r + q) * len;
    g.s[q] = S + at;
    g.p[q] = P + at;
    g.e[q] = q + 1 < R ? first[q] : row_scratch;
  }
  return g;
}

inline std::int32_t paired_rows(std::int32_t rows, std::int32_t len) { return len <= kPairLength ? rows / 2 * 2 : 0; }

// Rows whose length is a multiple of 8, 16 columns per step. The sum still adds the columns into the
// eight lanes in column order: the low half of each 16-column group first, then the high half.
QM_TARGET_AVX512 void softmax_rows16(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x,
                                     float* row_scratch, std::int8_t* P, float a) {
  alignas(64) float first[3][kPairLength];
  const __m512 vx = _mm512_set1_ps(x);
  const std::int32_t paired = paired_rows(rows, len);
  std::int32_t r = 0;
  for (; r + 4 <= paired; r += 4) {
    const RowGroup<4> g = row_group<4>(S, P, len, r, first, row_scratch);
    softmax_row_group<4>(g.s, g.p, g.e, len, vx, a);
  }
  for (; r < paired; r += 2) {
    const RowGroup<2> g = row_group<2>(S, P, len, r, first, row_scratch);
    softmax_row_group<2>(g.s, g.p, g.e, len, vx, a);
  }
  for (; r < rows; ++r) {
    const RowGroup<1> g = row_group<1>(S, P, len, r, nullptr, row_scratch);
    softmax_row_group<1>(g.s, g.p, g.e, len, vx, a);
  }
}

}  // namespace

QM_TARGET_AVX2 void softmax_int8_avx2(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x,
                                      float* row_scratch, std::int8_t* P, float a) {
  const __m256 vx = _mm256_set1_ps(x);
  if (len % 8 == 0) {
    alignas(32) float first[1][kPairLength];
    const std::int32_t paired = paired_rows(rows, len);
    std::int32_t r = 0;
    for (; r < paired; r += 2) {
      const RowGroup<2> g = row_group<2>(S, P, len, r, first, row_scratch);
      softmax_row_group8<2>(g.s, g.p, g.e, len, vx, a);
    }
    for (; r < rows; ++r) {
      const RowGroup<1> g = row_group<1>(S, P, len, r, nullptr, row_scratch);
      softmax_row_group8<1>(g.s, g.p, g.e, len, vx, a);
    }
    return;
  }
  const std::int32_t len8 = len / 8 * 8;
  const bool has4 = len - len8 >= 4;
  const std::int32_t len4 = has4 ? len8 + 4 : len8;
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::int32_t* s = S + static_cast<std::size_t>(r) * len;
    std::int8_t* p = P + static_cast<std::size_t>(r) * len;
    __m256 lanes = _mm256_setzero_ps();
    for (std::int32_t j = 0; j < len8; j += 8) {
      const __m256 ej = exp8(_mm256_mul_ps(vx, _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j)))));
      _mm256_storeu_ps(row_scratch + j, ej);
      lanes = _mm256_add_ps(lanes, ej);
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, lanes);
    float sum = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
    if (has4) {
      __m128 z = _mm_mul_ps(_mm_set1_ps(x), _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + len8))));
      z = _mm_max_ps(z, _mm_set1_ps(-86.0f));
      z = _mm_min_ps(z, _mm_set1_ps(86.0f));
      const __m128 t = _mm_add_ps(_mm_mul_ps(z, _mm_set1_ps(kExpSlope)), _mm_set1_ps(kExpOffset4));
      const __m128 ej = _mm_castsi128_ps(_mm_cvtps_epi32(t));
      _mm_storeu_ps(row_scratch + len8, ej);
      alignas(16) float l4[4];
      _mm_store_ps(l4, ej);
      sum = sum + ((l4[0] + l4[1]) + (l4[2] + l4[3]));
    }
    for (std::int32_t j = len4; j < len; ++j) {
      row_scratch[j] = std::exp(x * static_cast<float>(s[j]));
      sum = sum + row_scratch[j];
    }
    const float g = a * (1.0f / sum);
    const __m256 vg = _mm256_set1_ps(g);
    for (std::int32_t j = 0; j < len8; j += 8)
      store_bytes8(_mm256_cvtps_epi32(_mm256_mul_ps(vg, _mm256_loadu_ps(row_scratch + j))), p + j);
    if (has4) {
      const __m128i q = _mm_cvtps_epi32(_mm_mul_ps(_mm_set1_ps(g), _mm_loadu_ps(row_scratch + len8)));
      const __m128i w = _mm_packs_epi32(q, q);
      const std::int32_t packed = _mm_cvtsi128_si32(_mm_packs_epi16(w, w));
      std::memcpy(p + len8, &packed, 4);
    }
    for (std::int32_t j = len4; j < len; ++j) {
      const float v = std::round(g * row_scratch[j]);
      p[j] = static_cast<std::int8_t>(std::fmin(std::fmax(v, -127.0f), 127.0f));
    }
  }
}

void softmax_int8_avx512(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x, float* row_scratch,
                         std::int8_t* P, float a) {
  if (len % 8 == 0)
    softmax_rows16(S, rows, len, x, row_scratch, P, a);
  else
    softmax_int8_avx2(S, rows, len, x, row_scratch, P, a);
}

void softmax_int8(const std::int32_t* S, std::int32_t rows, std::int32_t len, float x, float* row_scratch,
                  std::int8_t* P, float a) {
  chosen_kernels().passes.softmax_int8(S, rows, len, x, row_scratch, P, a);
}

}  // namespace qm_engine::native
