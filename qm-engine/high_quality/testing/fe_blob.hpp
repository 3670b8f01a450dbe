#pragma once
// A seeded generator of "fe.q8" weight blobs for the tests, benchmarks and fuzz seeds (no weight file is
// committed).
#include <cstdint>
#include <vector>

namespace qm_engine::native::testing_support {

enum class BlobVariant {
  Random,      // sane random weights: activations stay in a moderate range
  MaskOne,     // random network, mask decoder weights 0 and bias (1, 0): the mask is exactly 1
  MaskZero,    // random network, mask decoder weights 0 and bias (0, 0): the mask is exactly 0
  ShortByOne,  // Random without its last byte
  LongByOne,   // Random with one extra byte
};

// 565,108 bytes (one less or one more for the size variants), the same for the same seed.
std::vector<std::uint8_t> make_fe_blob(BlobVariant variant, std::uint32_t seed = 1);

}  // namespace qm_engine::native::testing_support
