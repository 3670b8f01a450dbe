/*
 * Returns 10 log10(signal energy / error energy) over the shorter length. The 1e-30 noise floor
 * turns an exact match of unit energy into 300 dB.
 */
#include "qm-engine/low_power/testing/dtln_comparison.hpp"

#include <algorithm>
#include <cmath>

namespace qm_engine::testing {

double snr_db(std::span<const float> expected, std::span<const float> actual) {
  double signal = 0.0, noise = 0.0;
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    signal += double(expected[i]) * expected[i];
    const double d = double(expected[i]) - actual[i];
    noise += d * d;
  }
  return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

}  // namespace qm_engine::testing
