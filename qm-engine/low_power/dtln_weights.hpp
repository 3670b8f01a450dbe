#pragma once
// The weights of the low-power DTLN network and the reader of their file, "dtln.bin".
//
// File layout (little-endian): the magic "QMDTLN01", an unsigned 32-bit array count, then that many
// arrays, each an unsigned 32-bit value count followed by that many 32-bit floats. Exactly 23 arrays,
// in the order of `kDtlnArraySizes`; matrices are row-major with one row per output unit. LSTM rows are
// the four gates in the order input, forget, cell candidate, output (128 rows each).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_engine {

inline constexpr std::size_t kDtlnUnits = 128;  // units of every LSTM
inline constexpr std::size_t kDtlnGates = 4 * kDtlnUnits;
inline constexpr std::size_t kDtlnBins = 257;      // magnitude bins of a 512-point window
inline constexpr std::size_t kDtlnFeatures = 256;  // learned time-domain features
inline constexpr std::size_t kDtlnWindow = 512;
inline constexpr std::size_t kDtlnHop = 128;
inline constexpr char kDtlnMagic[8] = {'Q', 'M', 'D', 'T', 'L', 'N', '0', '1'};

// The value count of each of the 23 arrays, in file order.
inline constexpr std::array<std::uint32_t, 23> kDtlnArraySizes = {
    131584, 65536, 512,                // LSTM 1: input 257, recurrent, biases
    65536,  65536, 512,                // LSTM 2: input 128
    32896,  257,                       // mask 1: 128 -> 257
    131072, 256,                       // encoder: 512 -> 256
    1,      256,   256,                // normalisation epsilon, scale, offset
    131072, 65536, 512,                // LSTM 3: input 256
    65536,  65536, 512,                // LSTM 4: input 128
    32768,  256,                       // mask 2: 128 -> 256
    131072, 512,                       // decoder: 256 -> 512
};

struct LstmWeights {
  std::vector<float> w_ih;  // 512 rows x input
  std::vector<float> bias;  // 512
  std::size_t input = 0;
  std::vector<float> w_hh;  // 512 rows x 128
};

struct DenseWeights {
  std::vector<float> w;     // outputs rows x input
  std::vector<float> bias;  // one per output
  std::size_t input = 0;
  std::size_t outputs() const { return bias.size(); }
};

struct DtlnWeights {
  LstmWeights lstm1;   // input 257 (magnitudes)
  LstmWeights lstm2;   // input 128
  DenseWeights mask1;  // 128 -> 257
  DenseWeights encoder;  // 512 -> 256
  float norm_epsilon = 0.0f;
  std::vector<float> norm_scale;   // 256
  std::vector<float> norm_offset;  // 256
  LstmWeights lstm3;     // input 256
  LstmWeights lstm4;     // input 128
  DenseWeights mask2;    // 128 -> 256
  DenseWeights decoder;  // 256 -> 512
};

// Parses the whole file. Errors: "dtln.bin is truncated", "dtln.bin has the wrong header",
// "dtln.bin has trailing bytes", "dtln.bin has too few arrays", "dtln.bin array has {} values,
// expected {}", "dtln.bin has extra arrays".
qm_core::Result<DtlnWeights> read_dtln_weights(std::span<const std::byte> file);

}  // namespace qm_engine
