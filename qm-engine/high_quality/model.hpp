#pragma once
// FeMediumModel: the engine's weights, one process-wide record filled by load_weights from the
// "fe.q8" blob. The int8 matrices, their scales and row sums, the repacked patch-encoder weights,
// the GRU bias sums and the Winograd matrices live in six regions the engine owns; every bias, the
// positional table and the mask decoder point into the caller's blob, which must stay alive and
// unchanged while the model is in use.
#include <cstddef>
#include <cstdint>

namespace qm_engine::native {

struct ConvLayer {
  const float* bias = nullptr;  // in the blob, or null
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t kernel = 0;
  const std::int8_t* weights = nullptr;  // tile layout, out rows x (in * kernel) columns
  const float* weight_scales = nullptr;
  const std::int32_t* row_sums = nullptr;
  const float* packed_f32 = nullptr;  // patch encoder only
  const std::int8_t* winograd_weights[4] = {};  // kernel-3 convolutions only: out x in, tile layout
  const float* winograd_scales[4] = {};
};

struct LinearLayer {
  const float* bias = nullptr;
  const std::int8_t* weights = nullptr;
  const float* weight_scales = nullptr;
  const std::int32_t* row_sums = nullptr;
  std::int32_t in = 0;
  std::int32_t out = 0;
};

struct GruAttentionBlock {
  const float* input_bias = nullptr;      // 216, in the blob
  const float* recurrent_bias = nullptr;  // 216, in the blob
  const float* bias_sum = nullptr;        // 216: input bias + recurrent bias
  const std::int8_t* input_weights = nullptr;      // 216 x 72: reset, update, candidate rows
  const std::int8_t* recurrent_weights = nullptr;  // 216 x 72
  const float* input_scales = nullptr;
  const float* recurrent_scales = nullptr;
  const std::int32_t* input_row_sums = nullptr;
  const std::int32_t* recurrent_row_sums = nullptr;
  std::int32_t hidden = 0;  // 72
  LinearLayer post_gru;     // 72 -> 72, with bias
  LinearLayer qkv;          // 72 -> 216, no bias; head h: q 54h.., k 54h+18.., v 54h+36..
  LinearLayer out_proj;     // 72 -> 72, with bias
  const float* positional = nullptr;  // 5,184 values, block 0 only
  std::int32_t use_positional = 0;
};

struct MaskDecoderLayer {
  const float* weights = nullptr;  // [96 input channels][2 output channels][8 taps], in the blob
  const float* bias = nullptr;     // 2, in the blob
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t kernel = 0;
  std::int32_t stride = 0;
};

template <class T>
struct OwnedRegion {
  T* data = nullptr;
  std::size_t bytes = 0;
};

struct FeMediumModel {
  ConvLayer patch_encoder;
  ConvLayer encoder_conv[3];
  LinearLayer freq_down;
  ConvLayer encoder_pointwise;
  GruAttentionBlock blocks[4];
  LinearLayer freq_up;
  ConvLayer decoder_pointwise;
  ConvLayer decoder_stage_pointwise[3];
  ConvLayer decoder_stage_conv[3];
  ConvLayer final_pointwise;
  MaskDecoderLayer mask_decoder;

  // The owned regions.
  OwnedRegion<float> packed_f32;        // 9,600 bytes: patch panels, then the four blocks' bias sums
  OwnedRegion<std::int8_t> int8_weights;  // 499,968
  OwnedRegion<float> weight_scales;     // 17,984
  OwnedRegion<std::int32_t> row_sums;   // 17,984
  OwnedRegion<std::int8_t> winograd_weights;  // 221,184
  OwnedRegion<float> winograd_scales;   // 9,216
};

// The process-wide model.
extern FeMediumModel FE_MEDIUM_MODEL;

inline constexpr std::uint32_t kBlobBytes = 565108;
inline constexpr std::size_t kPackedF32Bytes = 9600;
inline constexpr std::size_t kInt8WeightBytes = 499968;
inline constexpr std::size_t kWeightScaleBytes = 17984;
inline constexpr std::size_t kRowSumBytes = 17984;
inline constexpr std::size_t kWinogradWeightBytes = 221184;
inline constexpr std::size_t kWinogradScaleBytes = 9216;
inline constexpr std::size_t kWinogradScratchBytes = 258048;

// 0 success; -1 malformed blob (short, wrong magic, a tensor past the end, trailing bytes, a blob
// address not aligned for its floats) or no temporary buffer; -3 an owned region could not be
// allocated. Never reads beyond blob + len. On failure the regions obtained so far stay recorded:
// free them with free_weights.
std::int32_t load_weights(FeMediumModel& model, const std::uint8_t* blob, std::uint32_t len);

// Frees each owned region that is set and clears its pointer and size. Safe on an empty model.
void free_weights(FeMediumModel& model);

// Repacks a row-major rows x cols matrix into panels of 8 rows: panel p holds, for each column k,
// the 8 values of rows 8p..8p+7 (dst[p * 8 * cols + k * 8 + r]); rows past the count are zero.
void pack_f32_panels(const float* src, std::int32_t rows, std::int32_t cols, float* dst);

// Filter transform of a Winograd F(2,3) convolution: the stored kernel (tile layout, c_out rows,
// column = input channel * 3 + tap) and its row scales give four matrices (c_out x c_in, tile layout)
// with their own row scales. scratch holds 7 * c_in * c_out floats.
void winograd_filter_transform(const std::int8_t* kernel, const float* scales, std::int32_t c_out,
                               std::int32_t c_in, std::int8_t* const weights_out[4], float* const scales_out[4],
                               float* scratch);

}  // namespace qm_engine::native
