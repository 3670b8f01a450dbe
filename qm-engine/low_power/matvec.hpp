#pragma once
// Dense matrix-vector products for the small recurrent networks: y = W x + b, W row-major with a row
// stride that is a whole multiple of 8 floats and zero padding after the last column. The kernel tier
// (AVX2 with FMA, or a portable four-lane one) is chosen once per process from the running CPU.
#include <cstddef>
#include <vector>

namespace qm_engine {

inline constexpr std::size_t kMatvecAlign = 8;

inline constexpr std::size_t padded_width(std::size_t columns) {
  return (columns + kMatvecAlign - 1) / kMatvecAlign * kMatvecAlign;
}

// A row-major matrix whose rows are padded with zeros to `stride` floats.
struct PaddedMatrix {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::size_t stride = 0;

  static PaddedMatrix zeros(std::size_t rows, std::size_t columns);
  // Copies a row-major block of `rows` x `block_columns` into the columns starting at `first_column`.
  void place(const float* block, std::size_t block_columns, std::size_t first_column);
};

enum class MatvecTier { Portable, Avx2 };

// The tier chosen for this CPU.
MatvecTier matvec_tier();
bool matvec_tier_supported(MatvecTier tier);

// y[r] = (row r of m) . x + bias[r] for every row. x holds m.stride floats whose padding is zero.
void matvec(const PaddedMatrix& m, const float* x, const float* bias, float* y);
// The same with a given tier, which the CPU must support.
void matvec(MatvecTier tier, const PaddedMatrix& m, const float* x, const float* bias, float* y);

}  // namespace qm_engine
