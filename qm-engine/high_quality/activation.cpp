#include "qm-engine/high_quality/activation.hpp"

namespace qm_engine::native {

QM_TARGET_AVX2 float rational_sigmoid(float x) { return _mm256_cvtss_f32(rational_sigmoid8(_mm256_set1_ps(x))); }

QM_TARGET_AVX2 float silu_approx(float x) { return _mm256_cvtss_f32(silu_approx8(_mm256_set1_ps(x))); }

}  // namespace qm_engine::native
