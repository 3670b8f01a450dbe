// The element-wise passes of the Winograd convolutions, 8 channels per step (every tier).
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

// Opens the AVX2 target region that winograd_transforms.hpp must be included after.
QM_BEGIN_TARGET(QM_ISA_AVX2)

#include "qm-engine/high_quality/winograd_transforms.hpp"

namespace qm_engine::native {

// With 8 lanes, a row whose channel count is not a multiple of 8 ends one channel at a time inside
// the template.
QM_TARGET_AVX2 std::array<float, 4> winograd_input_absmax8(const float* input, std::int32_t L, std::int32_t c_in) {
  return input_absmax<F32x8>(input, L, c_in);
}

QM_TARGET_AVX2 void winograd_input_quantize8(const float* input, std::int32_t L, std::int32_t c_in,
                                             const std::array<float, 4>& multipliers,
                                             std::int8_t* const destinations[4]) {
  input_quantize<F32x8>(input, L, c_in, multipliers, destinations);
}

// Steps 8 output channels at a time with no remainder, which relies on convolve's check that c_out
// is a multiple of 8.
QM_TARGET_AVX2 void winograd_output8(const WinogradOutput& o) { output_transform<F32x8>(o); }

}  // namespace qm_engine::native

QM_END_TARGET
