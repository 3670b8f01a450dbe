/*
 * Computes C = A x B in single precision, optionally plus a bias or plus C itself, with B
 * prepacked in panels of 8 columns. Each panel is k rows of 8 consecutive floats. block8x8
 * computes whole 8 x 8 blocks of C in registers, and edge_value computes each remaining element
 * with a scalar fused chain over the same panel layout. The two entry points differ only in the
 * starting value each result takes.
 */
#include "qm-engine/high_quality/sgemm_packed.hpp"

#include <immintrin.h>

#include <cstddef>

#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

// Where each result starts: the bias, zero (overwriting C) or C's own value (accumulating).
enum class Base { Bias, Zero, Accumulate };

// The index is computed in size_t, so row * stride is not limited to int32.
std::size_t at(std::int32_t row, std::int32_t stride, std::int32_t col) {
  return static_cast<std::size_t>(row) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(col);
}

// A single fused multiply-add, rounded once like the vector lanes' fmadd.
QM_TARGET_AVX2 float fused(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// One block of 8 rows against one panel, all in registers.
QM_TARGET_AVX2 void block8x8(std::int32_t k, const float* a, std::int32_t lda, const float* panel, __m256 start,
                             bool accumulate, float* c, std::int32_t ldc) {
  __m256 acc[8];
#pragma GCC unroll 8
  // Each row's chain starts from the bias slice or from zero; C's old value is added only after
  // the loop.
  for (int r = 0; r < 8; ++r) acc[r] = start;
  for (std::int32_t j = 0; j < k; ++j) {
    const __m256 b = _mm256_loadu_ps(panel + static_cast<std::size_t>(j) * 8);
#pragma GCC unroll 8
    // Row r of the block gets a[r][j] broadcast and multiplied by panel row j, giving 8 columns
    // per fma.
    for (int r = 0; r < 8; ++r) acc[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + at(r, lda, j)), b, acc[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    float* row = c + at(r, ldc, 0);
    // C's old value is added once to the finished sum rather than carried through the fma chain.
    if (accumulate) acc[r] = _mm256_add_ps(acc[r], _mm256_loadu_ps(row));
    _mm256_storeu_ps(row, acc[r]);
  }
}

// One result outside the whole blocks: the sum from zero, added to its base.
QM_TARGET_AVX2 float edge_value(std::int32_t k, const float* a_row, const float* packed_b, std::int32_t col,
                                float base) {
  // Column col lies in panel col/8 at lane col%8; e.g. col = 11, k = 5 gives panel 1 starting at
  // 40 and lane 3, so b = packed_b + 43, and steps of 8 walk down the panel.
  const float* b = packed_b + static_cast<std::size_t>(col / 8) * 8 * static_cast<std::size_t>(k) + col % 8;
  float sum = 0.0f;
  for (std::int32_t j = 0; j < k; ++j) sum = fused(a_row[j], b[static_cast<std::size_t>(j) * 8], sum);
  // The base is added after the sum, whereas block8x8 starts its chain from the bias.
  return base + sum;
}

QM_TARGET_AVX2 void sgemm(std::int32_t m, std::int32_t n, std::int32_t k, const float* a, std::int32_t lda,
                          const float* packed_b, const float* bias, Base base, float* c, std::int32_t ldc) {
  if (m <= 0 || n <= 0) return;
  // With k <= 0 the product is empty: accumulating leaves C unchanged, and the other bases write
  // the bias or zeros.
  if (k <= 0) {
    if (base == Base::Accumulate) return;
    for (std::int32_t i = 0; i < m; ++i)
      for (std::int32_t j = 0; j < n; ++j) c[at(i, ldc, j)] = base == Base::Bias ? bias[j] : 0.0f;
    return;
  }
  const std::int32_t whole_rows = m / 8 * 8;
  const std::int32_t whole_cols = n / 8 * 8;
  // Each panel holds 8 * k floats.
  const std::size_t panel_stride = 8 * static_cast<std::size_t>(k);
  for (std::int32_t i = 0; i < whole_rows; i += 8) {
    for (std::int32_t q = 0; q < whole_cols; q += 8) {
      const __m256 start = base == Base::Bias ? _mm256_loadu_ps(bias + q) : _mm256_setzero_ps();
      block8x8(k, a + at(i, lda, 0), lda, packed_b + static_cast<std::size_t>(q / 8) * panel_stride, start,
               base == Base::Accumulate, c + at(i, ldc, q), ldc);
    }
  }
  // The edges: the columns past the last whole panel in the whole row blocks, then the last rows.
  for (std::int32_t i = 0; i < m; ++i) {
    // Rows inside whole blocks start at whole_cols, and the last m % 8 rows take every column.
    // E.g. m = 10, n = 12: rows 0-7 cover columns 8-11, and rows 8-9 cover columns 0-11.
    for (std::int32_t j = i < whole_rows ? whole_cols : 0; j < n; ++j) {
      float& out = c[at(i, ldc, j)];
      // When accumulating, out is read as the base before it is overwritten.
      const float start = base == Base::Bias ? bias[j] : base == Base::Zero ? 0.0f : out;
      out = edge_value(k, a + at(i, lda, 0), packed_b, j, start);
    }
  }
}

}  // namespace

void sgemm_packed_bias(std::int32_t m, std::int32_t n, std::int32_t k, const float* a, std::int32_t lda,
                       const float* packed_b, const float* bias, float* c, std::int32_t ldc) {
  sgemm(m, n, k, a, lda, packed_b, bias, Base::Bias, c, ldc);
}

void sgemm_packed(std::int32_t m, std::int32_t n, std::int32_t k, const float* a, std::int32_t lda,
                  const float* packed_b, float accumulate, float* c, std::int32_t ldc) {
  // Any value other than 0 adds, NaN included (NaN != 0).
  sgemm(m, n, k, a, lda, packed_b, nullptr, accumulate != 0.0f ? Base::Accumulate : Base::Zero, c, ldc);
}

}  // namespace qm_engine::native
