/*
 * Computes the per-row epilogue terms of the quantised GEMM. row_offsets folds the weight row
 * sums, the zero-point shift 128 - zp and COMBINED_SCALE into ROW_OFFSET, adding the bias when one
 * is given. scale_accumulators turns int32 accumulators into floats. row_offsets reads
 * COMBINED_SCALE, so the layer's scales must already be there, and both arrays hold kMaxLayerRows
 * entries, so a larger layer aborts.
 */
#include <immintrin.h>

#include <cmath>

#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

// ROW_OFFSET[i] = fma(float(rowsum[i]), shift * cs[i], bias[i]) (or the product alone), 8 rows at a
// time; the fused multiply-add is exact in either form, so the lanes give the scalar bits.
QM_TARGET_AVX2 void fold_offsets(const float* bias, const std::int32_t* row_sums, float shift, std::int32_t n) {
  const __m256 vshift = _mm256_set1_ps(shift);
  std::int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 factor = _mm256_mul_ps(vshift, _mm256_loadu_ps(COMBINED_SCALE + i));
    const __m256 sum = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row_sums + i)));
    _mm256_storeu_ps(ROW_OFFSET + i,
                     bias ? _mm256_fmadd_ps(sum, factor, _mm256_loadu_ps(bias + i)) : _mm256_mul_ps(sum, factor));
  }
  for (; i < n; ++i) {
    const float factor = shift * COMBINED_SCALE[i];
    const float sum = static_cast<float>(row_sums[i]);
    ROW_OFFSET[i] = bias ? std::fma(sum, factor, bias[i]) : sum * factor;
  }
}

}  // namespace

alignas(64) float COMBINED_SCALE[kMaxLayerRows];
alignas(64) float ROW_OFFSET[kMaxLayerRows];

const float* row_offsets(const float* bias, const std::int32_t* row_sums, std::int32_t zero_point, std::int32_t n) {
  // With no row sums, or zp = 128 (a shift of 0), the offset is the bias alone, which is returned
  // as given, even when it is null.
  if (!row_sums || zero_point == 128) return bias;
  if (n > kMaxLayerRows) row_limit_abort(n);
  fold_offsets(bias, row_sums, static_cast<float>(128 - zero_point), n);
  return ROW_OFFSET;
}

void scale_accumulators(const float* s, const std::int32_t* v, float x, std::int32_t n, float* out) {
  for (std::int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]) * (x * s[i]);
}

}  // namespace qm_engine::native
