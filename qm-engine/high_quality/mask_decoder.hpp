#pragma once
// The mask decoder, the network's last layer: a transposed convolution along frequency (kernel 8,
// stride 4, padding 2) from the decoder's channels to the complex mask, one plane per output channel
// (real parts, then imaginary parts). Products are rounded, then added; no activation follows.
#include <cstdint>

#include "qm-engine/high_quality/model.hpp"

namespace qm_engine::native {

// input: positions x layer.in, position-major; output: layer.out planes of
// (positions - 1) * stride - 2 * pad + kernel values each, pad = (kernel - stride) / 2.
void mask_decode(const MaskDecoderLayer& layer, const float* input, float* output, std::int32_t positions);

}  // namespace qm_engine::native
