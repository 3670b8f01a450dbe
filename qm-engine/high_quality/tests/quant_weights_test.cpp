/*
 * Checks the tiled int8 weight layout and the per-row quantiser that writes into it. tile_bytes
 * and tile_index decide where each element of a rows x cols matrix lives. The cases show rows
 * padded to a multiple of 8 and columns to a multiple of 4, so a 9x5 matrix takes 16x8 = 128
 * bytes. quantize_weight_rows writes codes through that layout with one scale per row, and
 * compute_row_sums reads the same layout back. Both are therefore checked through tile_index
 * rather than plain row-major offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {
namespace {

TEST(TileLayout, ByteFormula) {
  struct Case {
    int rows, cols;
    std::size_t bytes;
  };
  const Case cases[] = {{96, 288, 27648}, {216, 72, 15552}, {72, 128, 9216}, {96, 192, 18432},
                        {9, 5, 128},      {8, 1, 32},       {1, 4, 32},      {0, 4, 0},  {8, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(tile_bytes(c.rows, c.cols), c.bytes) << c.rows << "x" << c.cols;
  // Block 1 of a 5-column matrix starts at 64; unit 1 at +32; row 1 of the block at +4; column 5 at +1.
  EXPECT_EQ(tile_index(9, 5, 5), 101u);
  EXPECT_EQ(tile_index(0, 0, 72), 0u);
  // Inside a block of 8 rows each 4-column unit holds 32 bytes, stored row by row, so row 7,
  // column 3 lands at 7*4 + 3 = 31.
  EXPECT_EQ(tile_index(7, 3, 72), 31u);
  EXPECT_EQ(tile_index(0, 4, 72), 32u);
  // Row 8 opens the second block, which starts after 8 rows of all 72 columns: 8*72 = 576.
  EXPECT_EQ(tile_index(8, 0, 72), 576u);
}

TEST(QuantizeWeightRows, ScalesRoundingAndTiles) {
  // Row 0: max 254, scale 2: 0.5 and -0.5 round away from zero, 1.5 to 2.
  // Row 1: all zero: scale 1.0, codes 0. Rows 2..8: a ramp.
  const int rows = 9, cols = 5;
  std::vector<float> w(rows * cols, 0.0f);
  const float row0[5] = {254.0f, 1.0f, -1.0f, 3.0f, -254.0f};
  std::copy(row0, row0 + 5, w.begin());
  for (int r = 2; r < rows; ++r)
    for (int k = 0; k < cols; ++k) w[r * cols + k] = static_cast<float>(r * 10 - k * 7);
  // The 0x55 fill makes any padding byte the quantiser leaves unwritten show up as nonzero in the
  // check below.
  std::vector<std::int8_t> out(tile_bytes(rows, cols), 0x55);
  std::vector<float> scales(rows);
  quantize_weight_rows(w.data(), rows, cols, out.data(), scales.data());

  EXPECT_EQ(scales[0], 2.0f);
  EXPECT_EQ(scales[1], 1.0f);
  const int want0[5] = {127, 1, -1, 2, -127};
  for (int k = 0; k < cols; ++k) EXPECT_EQ(out[tile_index(0, k, cols)], want0[k]) << k;
  for (int k = 0; k < cols; ++k) EXPECT_EQ(out[tile_index(1, k, cols)], 0);
  for (int r = 2; r < rows; ++r) {
    float m = 0;
    for (int k = 0; k < cols; ++k) m = std::fmax(m, std::fabs(w[r * cols + k]));
    // A ramp row's scale is its largest magnitude over 127; row 2 holds (20, 13, 6, -1, -8) and so
    // gets 20/127.
    EXPECT_EQ(scales[r], m / 127.0f);
    for (int k = 0; k < cols; ++k) {
      // std::round sends halves away from zero, the same rule that row 0 checks.
      const float q = std::round(w[r * cols + k] / scales[r]);
      EXPECT_EQ(out[tile_index(r, k, cols)], static_cast<int>(q));
    }
  }
  // Fill columns (5..7) and fill rows (9..15) are written as zero.
  std::size_t nonzero_fill = 0;
  // 16 x 8 is the padded extent of a 9x5 matrix.
  for (int r = 0; r < 16; ++r)
    for (int k = 0; k < 8; ++k)
      if (r >= rows || k >= cols) nonzero_fill += out[tile_index(r, k, cols)] != 0;
  EXPECT_EQ(nonzero_fill, 0u);
}

TEST(QuantizeWeightRows, NoColumnsGiveUnitScalesAndNoBytes) {
  std::vector<float> scales(3, 0.0f);
  std::int8_t guard = 0x55;
  // With zero columns tile_bytes is 0, so the guard byte must stay as it was while every row still
  // gets scale 1; a null weight pointer is passed because nothing is read.
  quantize_weight_rows(nullptr, 3, 0, &guard, scales.data());
  EXPECT_EQ(scales, std::vector<float>(3, 1.0f));
  EXPECT_EQ(guard, 0x55);
}

TEST(ComputeRowSums, SumOfEachRowInTileLayout) {
  const int rows = 16, cols = 12;
  std::vector<std::int8_t> m(tile_bytes(rows, cols));
  std::vector<std::int32_t> want(rows, 0);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < cols; ++k) {
      // The values stay within [-127, 127], and row 3 is all zero to check a zero sum; the sums
      // start at -1 so that an unwritten row fails.
      const int v = r == 3 ? 0 : ((r * 37 + k * 11) % 255) - 127;
      m[tile_index(r, k, cols)] = static_cast<std::int8_t>(v);
      want[r] += v;
    }
  std::vector<std::int32_t> sums(rows, -1);
  compute_row_sums(m.data(), rows, cols, sums.data());
  EXPECT_EQ(sums, want);
  EXPECT_EQ(sums[3], 0);
}

}  // namespace
}  // namespace qm_engine::native
