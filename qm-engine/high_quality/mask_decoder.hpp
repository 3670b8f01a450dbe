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

// The engine's geometry (96 channels, 2 planes, kernel 8, stride 4, 128 positions) in 8 lanes, or in
// 16 lanes with both planes in one vector (tier 140); both give the same bits. The tier record
// (tier_kernels.hpp) holds each tier's member.
void mask_decode_96x2_avx2(const MaskDecoderLayer& layer, const float* input, float* output);
void mask_decode_96x2_avx512(const MaskDecoderLayer& layer, const float* input, float* output);
using MaskDecode96x2Fn = void (*)(const MaskDecoderLayer& layer, const float* input, float* output);

}  // namespace qm_engine::native
