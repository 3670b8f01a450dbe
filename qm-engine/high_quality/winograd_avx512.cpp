// The element-wise passes of the Winograd convolutions, 16 channels per step (tier 140, channel
// counts multiples of 16).
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

QM_BEGIN_TARGET(QM_ISA_AVX512)

#include "qm-engine/high_quality/winograd_transforms.hpp"

namespace qm_engine::native {

// Has no remainder loop, so it is only reached through the dispatchers below when c_in is a
// multiple of 16.
QM_TARGET_AVX512 std::array<float, 4> winograd_input_absmax16(const float* input, std::int32_t L, std::int32_t c_in) {
  return input_absmax<F32x16>(input, L, c_in);
}

QM_TARGET_AVX512 void winograd_input_quantize16(const float* input, std::int32_t L, std::int32_t c_in,
                                                const std::array<float, 4>& multipliers,
                                                std::int8_t* const destinations[4]) {
  input_quantize<F32x16>(input, L, c_in, multipliers, destinations);
}

QM_TARGET_AVX512 void winograd_output16(const WinogradOutput& o) { output_transform<F32x16>(o); }

std::array<float, 4> winograd_input_absmax_avx512(const float* input, std::int32_t L, std::int32_t c_in) {
  // Chooses the width per call, e.g. c_in 48 takes 16 lanes while c_in 40 takes 8. Both widths
  // give the same maxima, since a maximum does not depend on order.
  return c_in % 16 == 0 ? winograd_input_absmax16(input, L, c_in) : winograd_input_absmax8(input, L, c_in);
}

void winograd_input_quantize_avx512(const float* input, std::int32_t L, std::int32_t c_in,
                                    const std::array<float, 4>& multipliers, std::int8_t* const destinations[4]) {
  // Same choice as the range pass, so c_in 24 quantises 8 channels per step.
  if (c_in % 16 == 0)
    winograd_input_quantize16(input, L, c_in, multipliers, destinations);
  else
    winograd_input_quantize8(input, L, c_in, multipliers, destinations);
}

void winograd_output_avx512(const WinogradOutput& o) {
  // Chosen by c_out alone, independently of the input passes, e.g. c_in 32 with c_out 24 quantises
  // 16 wide but writes the output 8 wide.
  if (o.c_out % 16 == 0)
    winograd_output16(o);
  else
    winograd_output8(o);
}

}  // namespace qm_engine::native

QM_END_TARGET
