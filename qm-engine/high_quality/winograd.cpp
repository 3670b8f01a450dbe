/*
 * Runs the kernel-3 Winograd convolution of one layer over a position-major map. convolve checks
 * the shape, then takes the four transformed inputs' largest magnitudes and quantises them into
 * the shared scratch. Next it multiplies each quantised matrix by the layer's transformed weights
 * with the tier's int8 kernel, and hands the four int32 products and their per-channel scales to
 * the output pass. That pass writes the activations, the optional half copy and the range.
 * bind_winograd_scratch must run before any convolution, since every call writes through
 * WINOGRAD_SCRATCH.
 */
#include "qm-engine/high_quality/winograd.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

namespace qm_engine::native {

// One global binding shared by every convolution, so binding another state makes all later
// convolutions use that state's scratch.
WinogradScratch WINOGRAD_SCRATCH;

void bind_winograd_scratch(FeMediumState& state) {
  WINOGRAD_SCRATCH.inputs = winograd_inputs(state);
  WINOGRAD_SCRATCH.products = winograd_products(state);
}

namespace {

// Never returns, so convolve needs no error path after the shape check.
[[noreturn]] void shape_abort(std::int32_t L, std::int32_t c_in, std::int32_t c_out) {
  std::fprintf(stderr,
               "fe_qgemm: Winograd convolution of %d positions, %d inputs and %d outputs is outside its limits. "
               "Aborting.\n",
               static_cast<int>(L), static_cast<int>(c_in), static_cast<int>(c_out));
  std::abort();
}

}  // namespace

std::array<float, 4> winograd_input_absmax(const float* input, std::int32_t L, std::int32_t c_in) {
  return chosen_kernels().passes.winograd_input_absmax(input, L, c_in);
}

void winograd_input_quantize(const float* input, std::int32_t L, std::int32_t c_in, const std::array<float, 4>& multipliers,
                             std::int8_t* const destinations[4]) {
  chosen_kernels().passes.winograd_input_quantize(input, L, c_in, multipliers, destinations);
}

namespace {

ValueRange convolve(const ConvLayer& layer, const float* input, float* output, Half* skip, std::int32_t L) {
  const std::int32_t c_in = layer.in;
  const std::int32_t c_out = layer.out;
  // Each tile covers two output positions, e.g. L = 8 gives 4 tiles for positions 0 to 7.
  const std::int32_t tiles = L / 2;
  // The 64-bit products keep tiles * channels from overflowing before the limit check, e.g. L =
  // 128 and c_in = 96 give 64 * 96 = 6,144, which just fits.
  if (L < 0 || L % 2 != 0 || c_in < 0 || c_in % 4 != 0 || c_out <= 0 || c_out % 8 != 0 || c_out > kWinogradMaxOutputs ||
      static_cast<std::int64_t>(tiles) * c_in > kWinogradMatrixValues ||
      static_cast<std::int64_t>(tiles) * c_out > kWinogradMatrixValues)
    shape_abort(L, c_in, c_out);

  // Steps 1 to 3: the whole input is read before any output is written.
  std::array<float, 4> absmax = winograd_input_absmax(input, L, c_in);
  std::array<float, 4> multipliers{};
  std::int8_t* inputs[4];
  std::int32_t* products[4];
  for (int m = 0; m < 4; ++m) {
    // An all-zero matrix gets a range of 1, so its multiplier stays finite at 127 and all its
    // codes are zero.
    if (absmax[m] == 0.0f) absmax[m] = 1.0f;
    multipliers[m] = 127.0f / absmax[m];
    // Matrix m begins m * tiles * c_in codes into the scratch, e.g. with 64 tiles and 32 inputs
    // matrix 2 begins at 4,096.
    inputs[m] = WINOGRAD_SCRATCH.inputs + static_cast<std::size_t>(m) * tiles * c_in;
    products[m] = WINOGRAD_SCRATCH.products + static_cast<std::size_t>(m) * tiles * c_out;
  }
  winograd_input_quantize(input, L, c_in, multipliers, inputs);

  // Each product is tiles rows by c_out columns over depth c_in, with rows c_out apart to match
  // the output pass's indexing.
  for (int m = 0; m < 4; ++m)
    SIMD_TIER.kernels->qgemm_i32(tiles, c_out, c_in, inputs[m], layer.winograd_weights[m], products[m], c_out);

  // absmax / 127 undoes the input multiplier and winograd_scales undoes the weight quantisation;
  // the shape check keeps c_out within the fixed 96 columns.
  alignas(32) float cs[4][kWinogradMaxOutputs];
  for (int m = 0; m < 4; ++m)
    for (std::int32_t o = 0; o < c_out; ++o) cs[m][o] = (absmax[m] / 127.0f) * layer.winograd_scales[m][o];

  ValueRange range;
  // range points at a local, so the output pass always measures the range.
  const WinogradOutput o{{products[0], products[1], products[2], products[3]}, {cs[0], cs[1], cs[2], cs[3]},
                         layer.bias, output, skip, tiles, c_out, &range};
  chosen_kernels().passes.winograd_output(o);
  return range;
}

}  // namespace

ValueRange winograd_conv3(const ConvLayer& layer, const float* input, float* output, std::int32_t L) {
  return convolve(layer, input, output, nullptr, L);
}

ValueRange winograd_conv3_skip(const ConvLayer& layer, const float* input, float* output, Half* skip,
                               std::int32_t L) {
  return convolve(layer, input, output, skip, L);
}

}  // namespace qm_engine::native
