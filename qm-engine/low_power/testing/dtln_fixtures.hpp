#pragma once
// Weight sets for the low-power engine's tests, built in memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qm-engine/low_power/dtln_weights.hpp"

namespace qm_engine::testing {

// Every weight and bias zero, with the given normalisation epsilon.
DtlnWeights zero_weights(float epsilon = 1e-3f);

// Uniform random weights in [-scale, scale] (biases and normalisation too), from a fixed seed.
DtlnWeights random_weights(std::uint32_t seed, float scale = 0.1f);

// Weights that pass the input through unchanged, delayed by 384 samples: both masks saturate to one, the
// encoder copies the window's oldest 128 samples and the decoder writes them to the first 128 outputs.
DtlnWeights delay_line_weights();

}  // namespace qm_engine::testing

namespace qm_engine::testing {

// The 23 arrays of a weight set in file order.
std::vector<std::vector<float>> dtln_arrays(const DtlnWeights& weights);

// File bytes: the magic, the declared array count, then each array as its count and values.
std::vector<std::byte> dtln_file(const std::vector<std::vector<float>>& arrays, std::uint32_t declared);
inline std::vector<std::byte> dtln_file(const DtlnWeights& weights) { return dtln_file(dtln_arrays(weights), 23); }

}  // namespace qm_engine::testing
