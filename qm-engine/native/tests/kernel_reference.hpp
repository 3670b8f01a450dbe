#pragma once
// Scalar references and generated operands for the int8 kernel tests: exact integer sums from the
// tile layout, the float epilogue with std::fma and the engine's own reciprocal (silu_approx).
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qm-engine/native/activation.hpp"
#include "qm-engine/native/tile_layout.hpp"

namespace qm_engine::native::testing_support {

// An R x K matrix of values in [lo, hi] packed in the tile layout (fill rows and columns zero).
inline std::vector<std::int8_t> random_tiles(std::int32_t rows, std::int32_t cols, std::uint32_t seed,
                                             int lo = -127, int hi = 127) {
  std::vector<std::int8_t> w(tile_bytes(rows, cols) + 64, 0);  // slack: kernels may only read inside
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(lo, hi);
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t k = 0; k < cols; ++k) w[tile_index(r, k, cols)] = static_cast<std::int8_t>(value(rng));
  return w;
}

inline std::vector<std::int8_t> random_bytes(std::size_t n, std::uint32_t seed, int lo = -128, int hi = 127) {
  std::vector<std::int8_t> v(n);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(lo, hi);
  for (auto& b : v) b = static_cast<std::int8_t>(value(rng));
  return v;
}

inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo, float hi) {
  std::vector<float> v(n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  for (auto& x : v) x = value(rng);
  return v;
}

// sum_k W[n][k] * act[c][k], exact.
inline std::int32_t reference_sum(const std::int8_t* W, std::int32_t n, std::int32_t K, const std::int8_t* act) {
  std::int64_t sum = 0;
  for (std::int32_t k = 0; k < K; ++k) sum += static_cast<std::int64_t>(W[tile_index(n, k, K)]) * act[k];
  return static_cast<std::int32_t>(sum);
}

inline float reference_dequantise(std::int32_t sum, float scale, const float* offset, std::int32_t n) {
  const float v = static_cast<float>(sum);
  return offset ? std::fma(v, scale, offset[n]) : v * scale;
}

}  // namespace qm_engine::native::testing_support
