#pragma once
// Scalar references and generated operands for the int8 kernel tests: exact integer sums from the
// tile layout, the float epilogue with std::fma and the engine's own reciprocal (silu_approx).
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native::testing_support {

// An R x K matrix of values in [lo, hi] packed in the tile layout (fill rows and columns zero).
inline std::vector<std::int8_t> random_tiles(std::int32_t rows, std::int32_t cols, std::uint32_t seed, int lo = -127,
                                             int hi = 127) {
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

// A weight matrix as the loader keeps it (tile layout, row scales, row sums) and its dequantised
// values, row-major R x K.
struct QuantisedMatrix {
  std::int32_t rows = 0, cols = 0;
  std::vector<std::int8_t> tiles;
  std::vector<float> scales;
  std::vector<std::int32_t> row_sums;
  std::vector<float> values;

  float at(std::int32_t r, std::int32_t k) const { return values[static_cast<std::size_t>(r) * cols + k]; }
};

inline QuantisedMatrix quantised_matrix(std::int32_t rows, std::int32_t cols, std::uint32_t seed, float range = 0.2f) {
  QuantisedMatrix m;
  m.rows = rows;
  m.cols = cols;
  const auto f = random_floats(static_cast<std::size_t>(rows) * cols, seed, -range, range);
  m.tiles.assign(tile_bytes(rows, cols), 0);
  m.scales.assign(rows, 0.0f);
  m.row_sums.assign(rows, 0);
  quantize_weight_rows(f.data(), rows, cols, m.tiles.data(), m.scales.data());
  compute_row_sums(m.tiles.data(), rows, cols, m.row_sums.data());
  m.values.resize(f.size());
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t k = 0; k < cols; ++k)
      m.values[static_cast<std::size_t>(r) * cols + k] =
          static_cast<float>(m.tiles[tile_index(r, k, cols)]) * m.scales[r];
  return m;
}

// How far an int8 product with per-tensor activation scale s_x may lie from the float product of the
// dequantised weights with the exact inputs: half a step per input, times the row's weights.
inline float activation_error_bound(const QuantisedMatrix& w, std::int32_t row, float activation_scale) {
  double sum = 0.0;
  for (std::int32_t k = 0; k < w.cols; ++k) sum += std::fabs(w.at(row, k));
  return static_cast<float>(sum * activation_scale * 0.5 * 1.001 + 1e-5);
}

// Single to half precision, round to nearest even (F16C).
__attribute__((target("f16c"))) inline Half to_half(float x) { return _cvtss_sh(x, 0); }

inline std::vector<Half> to_halves(const std::vector<float>& x) {
  std::vector<Half> h(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) h[i] = to_half(x[i]);
  return h;
}

// Runs body once per tier this processor runs, with that tier bound, and checks that every run gives
// the same bits as the first. Returns the first run's result.
template <class Body>
auto same_on_every_tier(Body body) {
  const auto tiers = runnable_tiers();
  decltype(body()) first{};
  bool have_first = false;
  for (std::int32_t tier : tiers) {
    ScopedTier scoped(tier);
    auto result = body();
    if (!have_first) {
      first = result;
      have_first = true;
      continue;
    }
    EXPECT_EQ(result.size(), first.size());
    for (std::size_t i = 0; i < result.size() && i < first.size(); ++i)
      if (std::memcmp(&result[i], &first[i], sizeof result[i]) != 0) {
        ADD_FAILURE() << "tier " << tier << " differs from tier " << tiers.front() << " at " << i;
        break;
      }
  }
  return first;
}

}  // namespace qm_engine::native::testing_support
