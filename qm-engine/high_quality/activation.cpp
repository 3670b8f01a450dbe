// The scalar forms of the activations (lane 0 of the 8-lane code) and the SiLU pass over the patch
// encoder's output. Everything here is built for AVX2, FMA and F16C by the target opening below; a
// function declared after it must not repeat the target, or GCC takes the two for separate versions.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/patch_encoder.hpp"
#include "qm-engine/high_quality/target.hpp"

QM_BEGIN_TARGET(QM_ISA_AVX2)

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/rational_tanh.hpp"

namespace qm_engine::native {

float rational_sigmoid(float x) {
  return _mm256_cvtss_f32(rational_sigmoid<F32x8>(_mm256_set1_ps(x)));
}

float silu_approx(float x) { return _mm256_cvtss_f32(silu_approx<F32x8>(_mm256_set1_ps(x))); }

float rational_tanh(float x) { return _mm256_cvtss_f32(rational_tanh<F32x8>(_mm256_set1_ps(x))); }

ValueRange silu_to_fp16(float* values, std::int32_t count, Half* half_out) {
  if (count % 8 != 0) std::abort();
  // The range as the quantisers' range pass takes it: the values as first operands, so NaNs and
  // zeros never enter the bounds.
  __m256 lo = F32x8::zero(), hi = F32x8::zero();
  for (std::int32_t i = 0; i < count; i += 8) {
    const __m256 y = silu_approx<F32x8>(F32x8::load(values + i));
    F32x8::store(values + i, y);
    F32x8::store_half(half_out + i, y);
    lo = F32x8::min(y, lo);
    hi = F32x8::max(y, hi);
  }
  alignas(32) float l[8], h[8];
  F32x8::store_lanes(l, lo);
  F32x8::store_lanes(h, hi);
  ValueRange r;
  for (int k = 0; k < 8; ++k) {
    r.lo = l[k] < r.lo ? l[k] : r.lo;
    r.hi = h[k] > r.hi ? h[k] : r.hi;
  }
  return r;
}

}  // namespace qm_engine::native

QM_END_TARGET
