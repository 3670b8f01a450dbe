/*
 * Checks load_weights and free_weights on blobs built by make_fe_blob. A valid blob is exactly
 * 565108 bytes, and the loader rejects any other length without reading past the end. It splits
 * the blob's content two ways. Int8 matrices, their scales, computed row sums,
 * Winograd-transformed convolutions and packed f32 panels are copied into owned regions of
 * FeMediumModel. Biases and a few f32 tensors stay as pointers into the caller's blob, so the blob
 * must outlive the model, and free_weights is needed even after a failed load.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {
namespace {

using testing_support::BlobVariant;
using testing_support::make_fe_blob;

// Keeps a blob and the model loaded from it together. The in-place pointers need the blob alive,
// and the destructor body frees the model's regions before the blob member is destroyed.
struct Loaded {
  FeMediumModel model;
  std::vector<std::uint8_t> blob;
  std::int32_t result = 0;
  explicit Loaded(std::vector<std::uint8_t> b) : blob(std::move(b)) {
    result = load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size()));
  }
  ~Loaded() { free_weights(model); }
  // Meaningful only for pointers into the blob, that is, for in-place tensors.
  std::size_t offset(const void* p) const { return static_cast<const std::uint8_t*>(p) - blob.data(); }
  float f32(std::size_t at) const {
    float v;
    // memcpy is used because the offset need not be aligned for a float.
    std::memcpy(&v, blob.data() + at, 4);
    return v;
  }
};

TEST(FeBlob, GeneratorSizes) {
  EXPECT_EQ(make_fe_blob(BlobVariant::Random).size(), 565108u);
  EXPECT_EQ(make_fe_blob(BlobVariant::MaskOne).size(), 565108u);
  EXPECT_EQ(make_fe_blob(BlobVariant::ShortByOne).size(), 565107u);
  EXPECT_EQ(make_fe_blob(BlobVariant::LongByOne).size(), 565109u);
  // Generation is deterministic for each seed and differs between seeds.
  EXPECT_EQ(make_fe_blob(BlobVariant::Random, 4), make_fe_blob(BlobVariant::Random, 4));
  EXPECT_NE(make_fe_blob(BlobVariant::Random, 4), make_fe_blob(BlobVariant::Random, 5));
}

TEST(LoadWeights, AcceptsExactlyTheValidBlob) {
  struct Case {
    BlobVariant variant;
    std::int32_t result;
  };
  // All three mask variants are accepted, while a size off by one in either direction is refused.
  for (const Case c : {Case{BlobVariant::Random, 0}, Case{BlobVariant::MaskOne, 0}, Case{BlobVariant::MaskZero, 0},
                       Case{BlobVariant::ShortByOne, -1}, Case{BlobVariant::LongByOne, -1}}) {
    Loaded l(make_fe_blob(c.variant));
    EXPECT_EQ(l.result, c.result) << static_cast<int>(c.variant);
  }
}

TEST(LoadWeights, RejectsMalformedBlobsWithoutReadingPastTheEnd) {
  const std::vector<std::uint8_t> valid = make_fe_blob(BlobVariant::Random);
  // Each blob is its own exactly sized heap copy, so a read past its end is caught by the sanitizer.
  for (std::size_t len : {0u, 11u, 12u, 6156u, 6157u, 108780u, 108781u, 300000u, 565100u, 565104u, 565107u}) {
    // The lengths straddle boundaries seen in the tests below: 12 where tensor data starts, 6156
    // the patch encoder bias, 108780 the first block, and points just short of 565108.
    Loaded l(std::vector<std::uint8_t>(valid.begin(), valid.begin() + len));
    EXPECT_EQ(l.result, -1) << len;
  }
  std::vector<std::uint8_t> wrong = valid;
  // A changed header byte makes the load fail.
  wrong[7] = '2';
  EXPECT_EQ(Loaded(wrong).result, -1);
  std::vector<std::uint8_t> trailing = valid;
  // Extra bytes after a valid blob make the load fail; they are not ignored.
  trailing.resize(valid.size() + 4096, 0);
  EXPECT_EQ(Loaded(trailing).result, -1);
  FeMediumModel model;
  // A null blob with the valid size fails, and free_weights is still called on the model.
  EXPECT_EQ(load_weights(model, nullptr, 565108), -1);
  free_weights(model);
}

TEST(LoadWeights, HeaderBytesAtEightAreIgnored) {
  std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random);
  // Setting bytes 8..11 to 0xFF does not affect acceptance.
  for (int i = 8; i < 12; ++i) blob[i] = 0xFF;
  EXPECT_EQ(Loaded(blob).result, 0);
}

TEST(LoadWeights, RegionsAndLayerShapes) {
  Loaded l(make_fe_blob(BlobVariant::Random));
  ASSERT_EQ(l.result, 0);
  const FeMediumModel& m = l.model;
  EXPECT_EQ(m.packed_f32.bytes, 9600u);
  // int8_weights holds every tiled matrix, while weight_scales and row_sums each hold one 4-byte
  // value per matrix row, 4496 rows in all.
  EXPECT_EQ(m.int8_weights.bytes, 499968u);
  EXPECT_EQ(m.weight_scales.bytes, 17984u);
  EXPECT_EQ(m.row_sums.bytes, 17984u);
  // 221184 bytes is 24 transformed 96x96 matrices of 9216 bytes each, and winograd_scales holds 96
  // floats for each of them.
  EXPECT_EQ(m.winograd_weights.bytes, 221184u);
  EXPECT_EQ(m.winograd_scales.bytes, 9216u);
  EXPECT_EQ(m.patch_encoder.in, 8);
  EXPECT_EQ(m.patch_encoder.out, 96);
  EXPECT_EQ(m.patch_encoder.kernel, 2);
  // The patch encoder has no int8 weights; its weights live in the packed f32 panels instead.
  EXPECT_EQ(m.patch_encoder.weights, nullptr);
  EXPECT_EQ(m.encoder_conv[2].kernel, 3);
  EXPECT_EQ(m.freq_down.in, 128);
  EXPECT_EQ(m.freq_down.out, 72);
  EXPECT_EQ(m.freq_down.bias, nullptr);
  EXPECT_EQ(m.encoder_pointwise.out, 72);
  EXPECT_EQ(m.blocks[0].use_positional, 1);
  EXPECT_EQ(m.blocks[1].use_positional, 0);
  EXPECT_EQ(m.blocks[1].positional, nullptr);
  EXPECT_EQ(m.blocks[2].qkv.out, 216);
  EXPECT_EQ(m.blocks[2].qkv.bias, nullptr);
  EXPECT_EQ(m.blocks[3].hidden, 72);
  EXPECT_EQ(m.freq_up.out, 128);
  EXPECT_EQ(m.decoder_stage_pointwise[1].in, 192);
  EXPECT_EQ(m.final_pointwise.in, 192);
  EXPECT_EQ(m.mask_decoder.kernel, 8);
  EXPECT_EQ(m.mask_decoder.stride, 4);
  // The last matrix and scale vector end exactly at the ends of their regions.
  EXPECT_EQ(m.final_pointwise.weights + 18432, m.int8_weights.data + 499968);
  EXPECT_EQ(m.final_pointwise.weight_scales + 96, m.weight_scales.data + 17984 / 4);
  EXPECT_EQ(m.final_pointwise.row_sums + 96, m.row_sums.data + 17984 / 4);
  EXPECT_EQ(m.decoder_stage_conv[2].winograd_scales[3] + 96, m.winograd_scales.data + 9216 / 4);
}

TEST(LoadWeights, InPlaceTensorsAtTheirFileOffsets) {
  Loaded l(make_fe_blob(BlobVariant::Random));
  ASSERT_EQ(l.result, 0);
  const FeMediumModel& m = l.model;
  struct Case {
    const void* p;
    std::size_t offset;
  };
  const Case cases[] = {
      {m.patch_encoder.bias, 6156},
      {m.encoder_conv[0].bias, 34572},
      {m.encoder_conv[2].bias, 91404},
      {m.encoder_pointwise.bias, 108492},
      {m.blocks[0].input_bias, 108780 + 16416},
      {m.blocks[0].recurrent_bias, 108780 + 33696},
      {m.blocks[0].post_gru.bias, 108780 + 40032},
      {m.blocks[0].out_proj.bias, 108780 + 62208},
      {m.blocks[0].positional, 108780 + 62496},
      {m.blocks[1].input_bias, 192012 + 16416},
      {m.blocks[3].out_proj.bias, 317004 + 62208},
      {m.decoder_pointwise.bias, 396524},
      {m.decoder_stage_pointwise[0].bias, 415724},
      {m.decoder_stage_conv[0].bias, 444140},
      {m.decoder_stage_pointwise[2].bias, 510956},
      {m.decoder_stage_conv[2].bias, 539372},
      {m.final_pointwise.bias, 558572},
      {m.mask_decoder.weights, 558956},
      {m.mask_decoder.bias, 565100},
  };
  // Each offset is a byte distance into the blob, so each of these tensors points into the
  // caller's buffer instead of into a copy.
  for (const Case& c : cases) EXPECT_EQ(l.offset(c.p), c.offset);
}

TEST(LoadWeights, MatricesCopiedWithRowSums) {
  Loaded l(make_fe_blob(BlobVariant::Random));
  ASSERT_EQ(l.result, 0);
  const FeMediumModel& m = l.model;
  struct Case {
    const std::int8_t* w;
    const float* s;
    const std::int32_t* sums;
    std::size_t offset;
    int rows, cols;
  };
  const Case cases[] = {
      {m.encoder_conv[0].weights, m.encoder_conv[0].weight_scales, m.encoder_conv[0].row_sums, 6540, 96, 288},
      {m.freq_down.weights, m.freq_down.weight_scales, m.freq_down.row_sums, 91788, 72, 128},
      {m.blocks[0].recurrent_weights, m.blocks[0].recurrent_scales, m.blocks[0].recurrent_row_sums, 108780 + 17280, 216, 72},
      {m.blocks[2].qkv.weights, m.blocks[2].qkv.weight_scales, m.blocks[2].qkv.row_sums, 254508 + 40320, 216, 72},
      {m.freq_up.weights, m.freq_up.weight_scales, m.freq_up.row_sums, 379500, 128, 72},
      {m.decoder_stage_pointwise[1].weights, m.decoder_stage_pointwise[1].weight_scales,
       m.decoder_stage_pointwise[1].row_sums, 444524, 96, 192},
      {m.final_pointwise.weights, m.final_pointwise.weight_scales, m.final_pointwise.row_sums, 539756, 96, 192},
  };
  // In the blob each matrix is its tiled int8 bytes followed by one float scale per row. Both are
  // copied byte for byte, and the row sums are computed from the stored bytes.
  for (const Case& c : cases) {
    const std::size_t bytes = static_cast<std::size_t>(c.rows) * c.cols;
    EXPECT_EQ(std::memcmp(c.w, l.blob.data() + c.offset, bytes), 0) << c.offset;
    EXPECT_EQ(std::memcmp(c.s, l.blob.data() + c.offset + bytes, c.rows * 4u), 0) << c.offset;
    for (int r = 0; r < c.rows; ++r) {
      std::int32_t sum = 0;
      // The row sums are taken over tile_index positions, so padding bytes are never counted.
      for (int k = 0; k < c.cols; ++k) sum += static_cast<std::int8_t>(l.blob[c.offset + tile_index(r, k, c.cols)]);
      ASSERT_EQ(c.sums[r], sum) << c.offset << " row " << r;
    }
  }
}

TEST(LoadWeights, CopiedWeightsStayWhileInPlaceBiasesFollowTheBlob) {
  Loaded l(make_fe_blob(BlobVariant::Random));
  ASSERT_EQ(l.result, 0);
  const std::int8_t before = l.model.encoder_conv[0].weights[0];
  // After the blob is changed, the copied weight keeps its loaded value, while the in-place bias
  // sees the new value.
  l.blob[6540] = static_cast<std::uint8_t>(before + 1);
  EXPECT_EQ(l.model.encoder_conv[0].weights[0], before);
  const float bias = 42.0f;
  std::memcpy(l.blob.data() + 34572, &bias, 4);
  EXPECT_EQ(l.model.encoder_conv[0].bias[0], 42.0f);
}

TEST(LoadWeights, PatchPanelsAndGruBiasSums) {
  Loaded l(make_fe_blob(BlobVariant::Random));
  ASSERT_EQ(l.result, 0);
  const FeMediumModel& m = l.model;
  // The patch encoder's panels open the packed_f32 region.
  ASSERT_EQ(m.patch_encoder.packed_f32, m.packed_f32.data);
  // The blob stores 96 rows of 16 floats row-major from byte 12. They are packed into 12 panels of
  // 8 rows, column-major within each panel, at 128 floats per panel.
  for (int p = 0; p < 12; ++p)
    for (int k = 0; k < 16; ++k)
      for (int r = 0; r < 8; ++r)
        ASSERT_EQ(m.packed_f32.data[p * 128 + k * 8 + r], l.f32(12 + ((8 * p + r) * 16 + k) * 4));
  const std::size_t starts[4] = {108780, 192012, 254508, 317004};
  for (int b = 0; b < 4; ++b) {
    // After the 1536 panel floats come 216 bias sums per block, each the input bias plus the
    // recurrent bias read from the blob; 1536 + 4*216 floats is the 9600 bytes of packed_f32.
    ASSERT_EQ(m.blocks[b].bias_sum, m.packed_f32.data + 1536 + 216 * b);
    for (int j = 0; j < 216; ++j)
      ASSERT_EQ(m.blocks[b].bias_sum[j], l.f32(starts[b] + 16416 + 4 * j) + l.f32(starts[b] + 33696 + 4 * j));
  }
}

TEST(PackF32Panels, PartialPanelIsZeroFilled) {
  std::vector<float> src(10 * 3);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i + 1);
  std::vector<float> dst(2 * 8 * 3, -1.0f);
  // 10 rows need two 8-row panels of 3 columns, 24 floats each, and the second panel holds rows 8
  // and 9.
  pack_f32_panels(src.data(), 10, 3, dst.data());
  EXPECT_EQ(dst[1 * 24 + 2 * 8 + 1], src[9 * 3 + 2]);
  // The six missing rows of the partial panel must be zero, replacing the -1 fill.
  for (int k = 0; k < 3; ++k)
    for (int r = 2; r < 8; ++r) EXPECT_EQ(dst[24 + k * 8 + r], 0.0f);
}

TEST(WinogradFilter, TransformOfOneConvolution) {
  std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random);
  // Stored row 5 of decoder stage 2's conv (file offset 463724) all zero.
  for (int k = 0; k < 288; ++k) blob[463724 + tile_index(5, k, 288)] = 0;
  Loaded l(std::move(blob));
  ASSERT_EQ(l.result, 0);
  const ConvLayer& conv = l.model.decoder_stage_conv[1];
  // This convolution's four matrices come after 16 earlier transformed matrices.
  ASSERT_EQ(conv.winograd_weights[0], l.model.winograd_weights.data + 16 * 9216);
  std::vector<float> u[4];
  for (auto& m : u) m.resize(96 * 96);
  for (int o = 0; o < 96; ++o)
    for (int i = 0; i < 96; ++i) {
      float g[3];
      // Column 3i + t of the stored kernel is tap t of input channel i, which gives the 288 = 3*96
      // columns.
      for (int t = 0; t < 3; ++t) g[t] = static_cast<float>(conv.weights[tile_index(o, 3 * i + t, 288)]) * conv.weight_scales[o];
      u[0][o * 96 + i] = g[0];
      // The additions are grouped in exactly this order because the comparison is bit for bit, and
      // the result of a float sum depends on its order.
      u[1][o * 96 + i] = ((g[0] + g[1]) + g[2]) * 0.5f;
      u[2][o * 96 + i] = ((g[0] - g[1]) + g[2]) * 0.5f;
      u[3][o * 96 + i] = g[2];
    }
  for (int t = 0; t < 4; ++t) {
    std::vector<std::int8_t> want(9216);
    std::vector<float> scales(96);
    // Each transformed matrix is requantised one output row at a time, like any other weight
    // matrix.
    quantize_weight_rows(u[t].data(), 96, 96, want.data(), scales.data());
    EXPECT_EQ(std::memcmp(conv.winograd_weights[t], want.data(), 9216), 0) << t;
    EXPECT_EQ(std::memcmp(conv.winograd_scales[t], scales.data(), 96 * 4), 0) << t;
    // The zeroed stored row 5 gives an all-zero transformed row, which quantize_weight_rows turns
    // into scale 1 and codes 0.
    EXPECT_EQ(conv.winograd_scales[t][5], 1.0f);
    for (int i = 0; i < 96; ++i) EXPECT_EQ(conv.winograd_weights[t][tile_index(5, i, 96)], 0);
  }
}

TEST(FreeWeights, ClearsEverythingAndIsRepeatable) {
  FeMediumModel empty;
  // free_weights accepts a model that was never loaded.
  free_weights(empty);
  std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random);
  FeMediumModel m;
  ASSERT_EQ(load_weights(m, blob.data(), static_cast<std::uint32_t>(blob.size())), 0);
  free_weights(m);
  EXPECT_EQ(m.int8_weights.data, nullptr);
  EXPECT_EQ(m.int8_weights.bytes, 0u);
  EXPECT_EQ(m.packed_f32.data, nullptr);
  EXPECT_EQ(m.winograd_scales.bytes, 0u);
  EXPECT_EQ(m.encoder_conv[0].weights, nullptr);
  // A second call after the regions are cleared must also be accepted.
  free_weights(m);
  // A failed load leaves its regions for free_weights.
  std::vector<std::uint8_t> short_blob(blob.begin(), blob.begin() + 1000);
  ASSERT_EQ(load_weights(m, short_blob.data(), 1000), -1);
  // A load that fails part way has already allocated its regions, so free_weights is still needed.
  EXPECT_NE(m.int8_weights.data, nullptr);
  free_weights(m);
  EXPECT_EQ(m.int8_weights.data, nullptr);
}

}  // namespace
}  // namespace qm_engine::native
