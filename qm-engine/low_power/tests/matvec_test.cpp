/*
 * Checks the matrix-vector kernels and the padded matrix they read. Each supported tier must give
 * bias plus matrix times vector within 1e-4 of a double-precision sum. place() must put column
 * blocks side by side within a row padded out to the stride.
 */
#include "qm-engine/low_power/matvec.hpp"

#include <random>

#include <gtest/gtest.h>

namespace qm_engine {
namespace {

// Every tier against a double-precision product, over shapes with and without leftover rows and columns.
TEST(Matvec, EveryTierMatchesAPreciseProduct) {
  struct Shape {
    std::size_t rows, columns;
  } shapes[] = {{1, 1}, {3, 7}, {4, 8}, {257, 128}, {512, 385}, {5, 17}};
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // Tiers this processor cannot run are skipped, leaving only the others checked.
  for (MatvecTier tier : {MatvecTier::Portable, MatvecTier::Avx2}) {
    if (!matvec_tier_supported(tier)) continue;
    for (const auto& s : shapes) {
      std::vector<float> dense(s.rows * s.columns);
      for (float& v : dense) v = dist(rng);
      PaddedMatrix m = PaddedMatrix::zeros(s.rows, s.columns);
      m.place(dense.data(), s.columns, 0);
      // x is stride long, with zeros past the real columns, so the padding columns contribute
      // nothing.
      std::vector<float> x(m.stride, 0.0f), bias(s.rows), y(s.rows);
      for (std::size_t j = 0; j < s.columns; ++j) x[j] = dist(rng);
      for (float& b : bias) b = dist(rng);
      matvec(tier, m, x.data(), bias.data(), y.data());
      for (std::size_t r = 0; r < s.rows; ++r) {
        double expected = bias[r];
        for (std::size_t j = 0; j < s.columns; ++j) expected += double(dense[r * s.columns + j]) * x[j];
        ASSERT_NEAR(y[r], expected, 1e-4) << "tier " << int(tier) << " shape " << s.rows << "x" << s.columns
                                          << " row " << r;
      }
    }
  }
}

TEST(Matvec, PlaceFillsColumnBlocksSideBySide) {
  PaddedMatrix m = PaddedMatrix::zeros(2, 3);
  const float left[] = {1, 2, 3, 4};
  const float right[] = {5, 6};
  m.place(left, 2, 0);
  // The second block starts at column 2, right after the two-column left block.
  m.place(right, 1, 2);
  // Three columns are padded to a stride of 8, so each row holds its three placed values followed
  // by five zeros.
  EXPECT_EQ(m.stride, 8u);
  const std::vector<float> expected = {1, 2, 5, 0, 0, 0, 0, 0, 3, 4, 6, 0, 0, 0, 0, 0};
  EXPECT_EQ(m.values, expected);
}

}  // namespace
}  // namespace qm_engine
