// load_weights / free_weights: the "fe.q8" blob into FeMediumModel.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

FeMediumModel FE_MEDIUM_MODEL;

namespace {

// Compared byte for byte with the blob's first 8 bytes; the array has no terminating zero and is
// never used as a string.
constexpr char kMagic[8] = {'F', 'M', '_', 'W', '8', '_', '0', '3'};
// The walk starts after 12 bytes: the 8-byte magic plus 4 bytes that are not read.
constexpr std::uint32_t kHeaderBytes = 12;

template <class T>
bool allocate(OwnedRegion<T>& region, std::size_t bytes) {
  // aligned_alloc needs the size to be a multiple of the alignment, so 100 bytes become 128; bytes
  // still records the requested 100.
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  region.data = static_cast<T*>(std::aligned_alloc(64, rounded));
  if (!region.data) return false;
  region.bytes = bytes;
  return true;
}

template <class T>
void release(OwnedRegion<T>& region) {
  if (region.data) std::free(region.data);
  region.data = nullptr;
  region.bytes = 0;
}

// Walks the blob: every tensor is checked to end at or before len before it is used.
class BlobWalk {
 public:
  BlobWalk(FeMediumModel& model, const std::uint8_t* blob, std::uint32_t len)
      : model_(model), blob_(blob), len_(len), pos_(kHeaderBytes) {}

  bool ok() const { return ok_; }
  std::uint32_t position() const { return pos_; }

  // The next `bytes` bytes of the blob, or null (and the walk failed) when they pass its end.
  const std::uint8_t* take(std::uint32_t bytes) {
    // Written as bytes > len_ - pos_ so pos_ + bytes cannot wrap; pos_ never exceeds len_. With
    // len 20 and pos 12, a 10-byte take fails. Failure is sticky: every later take also returns
    // null.
    if (!ok_ || bytes > len_ - pos_) {
      ok_ = false;
      return nullptr;
    }
    const std::uint8_t* at = blob_ + pos_;
    pos_ += bytes;
    return at;
  }

  // count * 4 is 32-bit. The floats stay 4-aligned because the blob is, the header is 12 bytes and
  // every take load_weights makes is a multiple of 4 bytes.
  const float* take_floats(std::uint32_t count) { return reinterpret_cast<const float*>(take(count * 4)); }

  // An int8 matrix and its row scales, copied into the owned regions, with their row sums.
  struct Matrix {
    const std::int8_t* weights = nullptr;
    const float* scales = nullptr;
    const std::int32_t* row_sums = nullptr;
  };

  Matrix matrix(std::int32_t rows, std::int32_t cols) {
    Matrix m;
    const std::uint32_t weight_bytes = static_cast<std::uint32_t>(rows * cols);
    const std::uint8_t* w = take(weight_bytes);
    if (!w) return m;
    std::int8_t* w_dst = model_.int8_weights.data + int8_pos_;
    std::memcpy(w_dst, w, weight_bytes);
    int8_pos_ += weight_bytes;
    std::int32_t* sums = model_.row_sums.data + row_pos_;
    // Row sums come from the copy before the scales are taken, one int32 per row at the same row
    // offset as the scales.
    compute_row_sums(w_dst, rows, cols, sums);
    const std::uint8_t* s = take(static_cast<std::uint32_t>(rows) * 4);
    if (!s) return m;
    float* s_dst = model_.weight_scales.data + row_pos_;
    std::memcpy(s_dst, s, static_cast<std::size_t>(rows) * 4);
    row_pos_ += static_cast<std::size_t>(rows);
    m.weights = w_dst;
    m.scales = s_dst;
    m.row_sums = sums;
    return m;
  }

  void conv(ConvLayer& layer, std::int32_t in, std::int32_t out, std::int32_t kernel) {
    // A convolution is an out x (in * kernel) matrix, e.g. 96 x 288 for the kernel-3 encoder
    // layers, followed by out floats of bias.
    const Matrix m = matrix(out, in * kernel);
    layer.weights = m.weights;
    layer.weight_scales = m.scales;
    layer.row_sums = m.row_sums;
    layer.bias = take_floats(static_cast<std::uint32_t>(out));
    layer.in = in;
    layer.out = out;
    layer.kernel = kernel;
  }

  void linear(LinearLayer& layer, std::int32_t in, std::int32_t out, bool with_bias) {
    const Matrix m = matrix(out, in);
    layer.weights = m.weights;
    layer.weight_scales = m.scales;
    layer.row_sums = m.row_sums;
    layer.bias = with_bias ? take_floats(static_cast<std::uint32_t>(out)) : nullptr;
    layer.in = in;
    layer.out = out;
  }

  void block(GruAttentionBlock& b, int index) {
    // Blob order: input matrix, its bias, recurrent matrix, its bias, then post_gru, qkv,
    // out_proj, and only for block 0 the 5184-float positional table.
    const Matrix in = matrix(216, 72);
    b.input_bias = take_floats(216);
    const Matrix rec = matrix(216, 72);
    b.recurrent_bias = take_floats(216);
    b.input_weights = in.weights;
    b.input_scales = in.scales;
    b.input_row_sums = in.row_sums;
    b.recurrent_weights = rec.weights;
    b.recurrent_scales = rec.scales;
    b.recurrent_row_sums = rec.row_sums;
    b.hidden = 72;
    // Stops before summing when a take failed, since the bias pointers may be null.
    if (!ok_) return;
    // The sums sit after the patch panels in packed_f32: 96 rows make 12 panels of 16 x 8 floats,
    // 1536 in all, so block 2's sums start at 1536 + 432 = 1968.
    float* sum = model_.packed_f32.data + 1536 + 216 * index;
    for (int j = 0; j < 216; ++j) sum[j] = load_float(b.input_bias + j) + load_float(b.recurrent_bias + j);
    b.bias_sum = sum;
    linear(b.post_gru, 72, 72, true);
    linear(b.qkv, 72, 216, false);
    linear(b.out_proj, 72, 72, true);
    b.use_positional = index == 0 ? 1 : 0;
    b.positional = index == 0 ? take_floats(5184) : nullptr;
  }

  static float load_float(const float* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  FeMediumModel& model_;
  const std::uint8_t* blob_;
  std::uint32_t len_;
  std::uint32_t pos_;
  std::size_t int8_pos_ = 0;
  std::size_t row_pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// Element (row, k) lands at ((row / 8) * cols + k) * 8 + row % 8, e.g. row 10, k 3, cols 16 gives
// 154; rows past the end of the last panel are zero, so dst needs ceil(rows / 8) * cols * 8
// floats.
void pack_f32_panels(const float* src, std::int32_t rows, std::int32_t cols, float* dst) {
  const std::int32_t panels = (rows + 7) / 8;
  for (std::int32_t p = 0; p < panels; ++p)
    for (std::int32_t k = 0; k < cols; ++k)
      for (std::int32_t r = 0; r < 8; ++r) {
        const std::int32_t row = 8 * p + r;
        dst[(static_cast<std::size_t>(p) * cols + k) * 8 + r] =
            row < rows ? src[static_cast<std::size_t>(row) * cols + k] : 0.0f;
      }
}

// Returns 0 on success, -3 when a region cannot be allocated, and -1 for a bad, short, misaligned
// or overlong blob or a failed scratch allocation. Biases and float tables stay pointers into
// blob, so it must outlive the model.
std::int32_t load_weights(FeMediumModel& model, const std::uint8_t* blob, std::uint32_t len) {
  if (!blob || len < kHeaderBytes || std::memcmp(blob, kMagic, sizeof kMagic) != 0) return -1;
  // Biases and tables are read in place as floats.
  if (reinterpret_cast<std::uintptr_t>(blob) % alignof(float) != 0) return -1;

  if (!allocate(model.int8_weights, kInt8WeightBytes)) return -3;
  if (!allocate(model.weight_scales, kWeightScaleBytes)) return -3;
  if (!allocate(model.row_sums, kRowSumBytes)) return -3;
  if (!allocate(model.winograd_weights, kWinogradWeightBytes)) return -3;
  if (!allocate(model.winograd_scales, kWinogradScaleBytes)) return -3;
  if (!allocate(model.packed_f32, kPackedF32Bytes)) return -3;

  BlobWalk walk(model, blob, len);

  ConvLayer& patch = model.patch_encoder;
  // The patch encoder's weights are floats, not int8: 96 rows of in 8 x kernel 2 = 16 values.
  const float* patch_weights = walk.take_floats(96 * 16);
  patch.bias = walk.take_floats(96);
  if (!walk.ok()) return -1;
  pack_f32_panels(patch_weights, 96, 16, model.packed_f32.data);
  patch.packed_f32 = model.packed_f32.data;
  patch.in = 8;
  patch.out = 96;
  patch.kernel = 2;

  // Each call consumes the next section, so this order is the blob's layout; failures surface only
  // at the final check.
  for (ConvLayer& c : model.encoder_conv) walk.conv(c, 96, 96, 3);
  walk.linear(model.freq_down, 128, 72, false);
  walk.conv(model.encoder_pointwise, 96, 72, 1);
  for (int b = 0; b < 4; ++b) walk.block(model.blocks[b], b);
  walk.linear(model.freq_up, 72, 128, false);
  walk.conv(model.decoder_pointwise, 72, 96, 1);
  for (int s = 0; s < 3; ++s) {
    walk.conv(model.decoder_stage_pointwise[s], 192, 96, 1);
    walk.conv(model.decoder_stage_conv[s], 96, 96, 3);
  }
  walk.conv(model.final_pointwise, 192, 96, 1);

  MaskDecoderLayer& mask = model.mask_decoder;
  mask.weights = walk.take_floats(96 * 2 * 8);
  mask.bias = walk.take_floats(2);
  mask.in = 96;
  mask.out = 2;
  mask.kernel = 8;
  mask.stride = 4;
  // The blob must end exactly where the walk stops: a shorter one fails inside the walk, a longer
  // one here.
  if (!walk.ok() || walk.position() != len) return -1;

  float* scratch = static_cast<float*>(std::malloc(kWinogradScratchBytes));
  if (!scratch) return -1;
  ConvLayer* const kernel3[6] = {&model.encoder_conv[0],          &model.encoder_conv[1],
                                 &model.encoder_conv[2],          &model.decoder_stage_conv[0],
                                 &model.decoder_stage_conv[1],    &model.decoder_stage_conv[2]};
  for (int c = 0; c < 6; ++c) {
    ConvLayer& layer = *kernel3[c];
    std::int8_t* weights[4];
    float* scales[4];
    for (int t = 0; t < 4; ++t) {
      // Slot 4c + t holds a 9216-byte (96 x 96) matrix and 96 scales; e.g. decoder stage 0 (c 3),
      // t 1 is slot 13 at byte 119808.
      weights[t] = model.winograd_weights.data + static_cast<std::size_t>(4 * c + t) * 9216;
      scales[t] = model.winograd_scales.data + static_cast<std::size_t>(4 * c + t) * 96;
      layer.winograd_weights[t] = weights[t];
      layer.winograd_scales[t] = scales[t];
    }
    // Reads the int8 weights and scales the walk copied, so it runs after the final check; scratch
    // is reused across the six layers.
    winograd_filter_transform(layer.weights, layer.weight_scales, 96, 96, weights, scales, scratch);
  }
  std::free(scratch);
  return 0;
}

// Each region is released whether or not load_weights allocated it, since release skips null data,
// so this also undoes a failed load.
void free_weights(FeMediumModel& model) {
  release(model.int8_weights);
  release(model.weight_scales);
  release(model.row_sums);
  release(model.winograd_weights);
  release(model.winograd_scales);
  release(model.packed_f32);
  // The layer records point into the freed regions and the caller's blob: forget them too.
  model = FeMediumModel{};
}

}  // namespace qm_engine::native
