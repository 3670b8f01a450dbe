/*
 * Computes y = W x + b over PaddedMatrix rows with one of two kernels: a portable one keeping four
 * running sums per row, and an AVX2/FMA one that handles four rows per load of x with eight lanes
 * each. matvec_tier picks the kernel once from the CPU flags, and the two-argument matvec always
 * uses that kernel. PaddedMatrix::zeros and place build the zero-padded layout that both kernels
 * depend on, since neither kernel stops at the real column count.
 */
#include "qm-engine/low_power/matvec.hpp"

#include <cstring>

#include <immintrin.h>

#include "qm-core/cpu_features.hpp"

namespace qm_engine {
namespace {

using Kernel = void (*)(const float* w, std::size_t rows, std::size_t stride, const float* x, const float* bias,
                        float* y);

// Four lanes per row; the lanes are added pairwise at the end.
void matvec_portable(const float* w, std::size_t rows, std::size_t stride, const float* x, const float* bias,
                     float* y) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = w + r * stride;
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    // The stride is a multiple of 8, so stepping by 4 never reads past a row, and the padded
    // columns add 0 times 0.
    for (std::size_t j = 0; j < stride; j += 4) {
      a0 += row[j] * x[j];
      a1 += row[j + 1] * x[j + 1];
      a2 += row[j + 2] * x[j + 2];
      a3 += row[j + 3] * x[j + 3];
    }
    y[r] = ((a0 + a2) + (a1 + a3)) + bias[r];
  }
}

__attribute__((target("avx2,fma"))) inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Four rows at a time share each load of x; eight lanes per row.
__attribute__((target("avx2,fma"))) void matvec_avx2(const float* w, std::size_t rows, std::size_t stride,
                                                     const float* x, const float* bias, float* y) {
  std::size_t r = 0;
  // Rows are taken in groups of four, and the rest one at a time below: 512 gate rows make 128
  // groups, while 257 mask rows make 64 groups and one leftover row.
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * stride;
    const float* w1 = w0 + stride;
    const float* w2 = w1 + stride;
    const float* w3 = w2 + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < stride; j += 8) {
      // Unaligned loads are used because the vectors' storage is not requested with 32-byte
      // alignment.
      const __m256 v = _mm256_loadu_ps(x + j);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + j), v, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + j), v, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + j), v, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + j), v, a3);
    }
    // The lane order and fused rounding differ from the portable kernel, so the two tiers can
    // disagree in the last bits.
    y[r] = horizontal_sum(a0) + bias[r];
    y[r + 1] = horizontal_sum(a1) + bias[r + 1];
    y[r + 2] = horizontal_sum(a2) + bias[r + 2];
    y[r + 3] = horizontal_sum(a3) + bias[r + 3];
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * stride;
    __m256 a0 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < stride; j += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + j), _mm256_loadu_ps(x + j), a0);
    y[r] = horizontal_sum(a0) + bias[r];
  }
}

bool cpu_has_avx2() {
  const qm_core::CpuFeatures f = qm_core::cpu_features();
  // All three flags must be set before the AVX2 kernel is chosen.
  return f.avx2 && f.fma && f.os_ymm;
}

Kernel kernel_of(MatvecTier tier) { return tier == MatvecTier::Avx2 ? matvec_avx2 : matvec_portable; }

}  // namespace

PaddedMatrix PaddedMatrix::zeros(std::size_t rows, std::size_t columns) {
  PaddedMatrix m;
  m.rows = rows;
  m.columns = columns;
  // For example, 257 + 128 = 385 columns give a stride of 392.
  m.stride = padded_width(columns);
  m.values.assign(rows * m.stride, 0.0f);
  return m;
}

void PaddedMatrix::place(const float* block, std::size_t block_columns, std::size_t first_column) {
  for (std::size_t r = 0; r < rows; ++r)
    std::memcpy(values.data() + r * stride + first_column, block + r * block_columns, block_columns * sizeof(float));
}

MatvecTier matvec_tier() {
  // As a function-local static, the CPU query runs once, on the first call, and every later call
  // returns the same tier.
  static const MatvecTier chosen = cpu_has_avx2() ? MatvecTier::Avx2 : MatvecTier::Portable;
  return chosen;
}

bool matvec_tier_supported(MatvecTier tier) { return tier == MatvecTier::Portable || cpu_has_avx2(); }

void matvec(const PaddedMatrix& m, const float* x, const float* bias, float* y) { matvec(matvec_tier(), m, x, bias, y); }

void matvec(MatvecTier tier, const PaddedMatrix& m, const float* x, const float* bias, float* y) {
  kernel_of(tier)(m.values.data(), m.rows, m.stride, x, bias, y);
}
}  // namespace qm_engine
