#pragma once
// Seeded uniform noise for the spectral tests.
#include <cstddef>
#include <random>
#include <vector>

namespace qm_engine::native::testing_support {

// n values uniform in [-amplitude, amplitude), the same for the same seed.
inline std::vector<float> uniform_noise(std::size_t n, unsigned seed, float amplitude = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace qm_engine::native::testing_support
