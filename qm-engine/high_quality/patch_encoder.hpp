#pragma once
// The patch encoder, the network's first layer: the compressed spectrum (two planes of F bins) cut
// into patches of 8 bins with a hop of 4, each patch mapped to 96 channels by one float matrix
// product with bias. Position t sees bins 4t - 2 .. 4t + 5 of both planes (zeros outside).
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

inline constexpr std::int32_t kPatchLength = 8;
inline constexpr std::int32_t kPatchStride = 4;
inline constexpr std::int32_t kPatchColumns = 16;  // 8 regrouped channels x 2 taps
inline constexpr std::int32_t kPatchMaxBins = 512;

// spectrum: F real parts followed directly by F imaginary parts; output: (F / 4) positions x
// layer.out channels, position-major. Only this model's geometry exists (in 8, kernel 2, stride 4,
// F a multiple of 4 up to 512); other values end the process.
void patch_encode(const ConvLayer& layer, const float* spectrum, float* output, std::int32_t bins,
                  std::int32_t stride);

// values[i] <- silu_approx(values[i]); half_out[i] <- the same value in half precision (nearest,
// ties to even; beyond the half range an infinity). count must be a multiple of 8: any other count
// ends the process. Returns the range of the new values (quant.hpp).
ValueRange silu_to_fp16(float* values, std::int32_t count, Half* half_out);

}  // namespace qm_engine::native
