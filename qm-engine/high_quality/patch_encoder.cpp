/*
 * Regroups the two spectrum planes by bin phase, copies each position's 16 patch values into one
 * row, then runs a single packed float product against the repacked weights, with the bias when
 * the layer has one.
 */
#include "qm-engine/high_quality/patch_encoder.hpp"

#include <cstdlib>

#include "qm-engine/high_quality/sgemm_packed.hpp"

namespace qm_engine::native {

void patch_encode(const ConvLayer& layer, const float* spectrum, float* output, std::int32_t bins,
                  std::int32_t stride) {
  // The stack arrays below are sized for this geometry and at most 512 bins, so any other shape
  // ends the process.
  if (layer.in != kPatchLength || layer.kernel != 2 || stride != kPatchStride || bins <= 0 ||
      bins % kPatchStride != 0 || bins > kPatchMaxBins) {
    std::abort();
  }
  constexpr std::int32_t pad = (kPatchLength - kPatchStride) / 2;  // 2
  constexpr std::int32_t planes = kPatchLength / kPatchStride;     // 2
  // For bins = 512: (512 + 2 * 2) / 4 = 129 regrouped columns, and 129 - 2 + 1 = 128 positions.
  const std::int32_t padded = (bins + 2 * pad) / stride;           // 129
  const std::int32_t positions = padded - layer.kernel + 1;        // 128

  // Space to depth: row r = 2 * phase + plane holds bin stride * j + phase - pad of its plane.
  float regrouped[kPatchLength][kPatchMaxBins / kPatchStride + 1];
  for (std::int32_t phase = 0; phase < stride; ++phase) {
    for (std::int32_t plane = 0; plane < planes; ++plane) {
      float* row = regrouped[planes * phase + plane];
      const float* x = spectrum + plane * bins;
      for (std::int32_t j = 0; j < padded; ++j) {
        // Example: phase 0, j = 0 gives bin -2, which is stored as zero, so the padding never
        // reads outside the plane.
        const std::int32_t bin = stride * j + phase - pad;
        row[j] = bin >= 0 && bin < bins ? x[bin] : 0.0f;
      }
    }
  }
  // Patch matrix: row t, column 2r + h = regrouped[r][t + h].
  float patches[kPatchMaxBins / kPatchStride][kPatchColumns];
  for (std::int32_t t = 0; t < positions; ++t) {
    for (std::int32_t r = 0; r < kPatchLength; ++r) {
      patches[t][2 * r] = regrouped[r][t];
      // Tap 1 reads column t + 1, which is why padded is one more than positions.
      patches[t][2 * r + 1] = regrouped[r][t + 1];
    }
  }
  if (layer.bias != nullptr) {
    sgemm_packed_bias(positions, layer.out, kPatchColumns, &patches[0][0], kPatchColumns, layer.packed_f32,
                      layer.bias, output, layer.out);
  } else {
    sgemm_packed(positions, layer.out, kPatchColumns, &patches[0][0], kPatchColumns, layer.packed_f32, 0.0f, output,
                 layer.out);
  }
}

}  // namespace qm_engine::native
