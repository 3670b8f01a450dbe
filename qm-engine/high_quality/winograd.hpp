#pragma once
// The kernel-3 convolutions along frequency as Winograd F(2,3) on int8 products. A tile is a pair
// of output positions 2i, 2i+1 (T = L/2 tiles); it reads d0..d3 = x[2i-1], x[2i], x[2i+1], x[2i+2]
// (zero outside [0, L)) and transforms them per input channel into
//   V0 = d0 - d2, V1 = d1 + d2, V2 = d2 - d1, V3 = d1 - d3.
// Each V_m is quantised per tensor (multiplier 127 / max|V_m|), multiplied by the layer's transformed
// weights U_m with qgemm_i32 (kernel A), and the four products P_m are combined per output channel:
//   M_m = float(P_m) * (a_m / 127) * su_m[o]
//   out[2i]   = SiLU((M0 + M1) + (M2 + b)),   out[2i+1] = SiLU(((M1 - M2) - M3) + b).
// Maps are position-major, input [L][C_in], output [L][C_out]; the encoder form also writes the
// output rounded to half precision into its skip map.
//
// Limits: L even, C_in a multiple of 4, C_out a multiple of 8 and at most 96, and the transformed
// inputs and products must fit the state's Winograd scratch (T * C_in and T * C_out at most 6,144
// each): other shapes stop the process.
#include <array>
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/state.hpp"

namespace qm_engine::native {

// The scratch of the convolutions, inside the state's attention area: four int8 matrices [T][C_in]
// one after another, and four int32 matrices [T][C_out]. Bound once when the state is made.
struct WinogradScratch {
  std::int8_t* inputs = nullptr;
  std::int32_t* products = nullptr;
};

extern WinogradScratch WINOGRAD_SCRATCH;

inline constexpr std::int32_t kWinogradMaxOutputs = 96;
inline constexpr std::int32_t kWinogradMatrixValues = 6144;  // per transformed matrix

void bind_winograd_scratch(FeMediumState& state);

// The largest |V_m| over all tiles and channels, m = 0..3 (all 0 when L < 2).
std::array<float, 4> winograd_input_absmax(const float* input, std::int32_t L, std::int32_t c_in);

// V_m * multiplier[m], rounded to nearest even, saturated to 8 bits and raised to at least -127,
// into destination m as [T][C_in].
void winograd_input_quantize(const float* input, std::int32_t L, std::int32_t c_in,
                             const std::array<float, 4>& multipliers, std::int8_t* const destinations[4]);

// The decoder convolutions; returns the output's range (quant.hpp), taken as it is written.
ValueRange winograd_conv3(const ConvLayer& layer, const float* input, float* output, std::int32_t L);

// The encoder convolutions, with the half-precision copy of the output in skip [L][C_out]; returns the
// range of the (single-precision) output.
ValueRange winograd_conv3_skip(const ConvLayer& layer, const float* input, float* output, Half* skip,
                               std::int32_t L);

}  // namespace qm_engine::native
