#pragma once
// The element-wise passes of the Winograd convolutions (winograd.cpp): 8 channels per step on every
// tier (winograd_avx2.cpp), 16 per step on tier 140 (winograd_avx512.cpp) when the channel counts are
// multiples of 16. The tier record (tier_kernels.hpp) holds each tier's member.
#include <array>
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

// The output transform's operands: four int32 product matrices [tiles][c_out], their combined
// scales per output channel, the bias (or none), the output [2 * tiles][c_out], the optional
// half-precision copy of it and the optional place for the output's range.
struct WinogradOutput {
  const std::int32_t* products[4];
  const float* scales[4];
  const float* bias;
  float* output;
  Half* skip;
  std::int32_t tiles;
  std::int32_t c_out;
  ValueRange* range = nullptr;
};

std::array<float, 4> winograd_input_absmax8(const float* input, std::int32_t L, std::int32_t c_in);
void winograd_input_quantize8(const float* input, std::int32_t L, std::int32_t c_in,
                              const std::array<float, 4>& multipliers, std::int8_t* const destinations[4]);
void winograd_output8(const WinogradOutput& o);

std::array<float, 4> winograd_input_absmax16(const float* input, std::int32_t L, std::int32_t c_in);
void winograd_input_quantize16(const float* input, std::int32_t L, std::int32_t c_in,
                               const std::array<float, 4>& multipliers, std::int8_t* const destinations[4]);
void winograd_output16(const WinogradOutput& o);

// Tier 140's members: the 16-channel passes where the channel count is a multiple of 16, else the 8-channel ones.
std::array<float, 4> winograd_input_absmax_avx512(const float* input, std::int32_t L, std::int32_t c_in);
void winograd_input_quantize_avx512(const float* input, std::int32_t L, std::int32_t c_in,
                                    const std::array<float, 4>& multipliers, std::int8_t* const destinations[4]);
void winograd_output_avx512(const WinogradOutput& o);

using WinogradInputAbsmaxFn = std::array<float, 4> (*)(const float* input, std::int32_t L, std::int32_t c_in);
using WinogradInputQuantizeFn = void (*)(const float* input, std::int32_t L, std::int32_t c_in,
                                         const std::array<float, 4>& multipliers, std::int8_t* const destinations[4]);
using WinogradOutputFn = void (*)(const WinogradOutput& o);

}  // namespace qm_engine::native
