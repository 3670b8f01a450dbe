#include "qm-engine/high_quality/testing/fe_blob.hpp"

#include <cmath>
#include <cstring>
#include <random>

namespace qm_engine::native::testing_support {
namespace {

class BlobWriter {
 public:
  explicit BlobWriter(std::uint32_t seed) : rng_(seed) {}

  std::vector<std::uint8_t> bytes;

  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
  }

  void f32(float v) { raw(&v, 4); }

  void uniform(std::size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    for (std::size_t i = 0; i < n; ++i) f32(d(rng_));
  }

  void zeros(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) f32(0.0f);
  }

  // An int8 matrix (rows a multiple of 8, columns of 4: the tile layout has no fill) and its row
  // scales, sized so that each output has about the spread of its inputs.
  void matrix(int rows, int cols) {
    std::uniform_int_distribution<int> q(-127, 127);
    for (int i = 0; i < rows * cols; ++i) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q(rng_))));
    const float base = 1.0f / (73.0f * std::sqrt(static_cast<float>(cols)));
    uniform(static_cast<std::size_t>(rows), 0.5f * base, base);
  }

  void bias(int n) { uniform(static_cast<std::size_t>(n), -0.1f, 0.1f); }

  void layer(int rows, int cols, bool with_bias = true) {
    matrix(rows, cols);
    if (with_bias) bias(rows);
  }

 private:
  std::mt19937 rng_;
};

}  // namespace

std::vector<std::uint8_t> make_fe_blob(BlobVariant variant, std::uint32_t seed) {
  BlobWriter w(seed);
  w.raw("FM_W8_03", 8);
  w.raw(&seed, 4);  // ignored by the loader
  w.uniform(96 * 16, -0.25f, 0.25f);  // patch encoder weights
  w.bias(96);
  for (int i = 0; i < 3; ++i) w.layer(96, 288);  // encoder convs
  w.layer(72, 128, false);                      // frequency down-projection
  w.layer(72, 96);                              // encoder conv kernel 1
  for (int b = 0; b < 4; ++b) {
    w.layer(216, 72);  // GRU input
    w.layer(216, 72);  // GRU recurrent
    w.layer(72, 72);   // linear after the GRU
    w.layer(216, 72, false);  // query/key/value
    w.layer(72, 72);   // output projection
    if (b == 0) w.uniform(72 * 72, -0.1f, 0.1f);  // positional table
  }
  w.layer(128, 72, false);  // frequency up-projection
  w.layer(96, 72);          // decoder conv kernel 1
  for (int s = 0; s < 3; ++s) {
    w.layer(96, 192);  // stage pointwise
    w.layer(96, 288);  // stage conv
  }
  w.layer(96, 192);  // final pointwise
  if (variant == BlobVariant::MaskOne || variant == BlobVariant::MaskZero) {
    w.zeros(96 * 2 * 8);
    w.f32(variant == BlobVariant::MaskOne ? 1.0f : 0.0f);
    w.f32(0.0f);
  } else {
    w.uniform(96 * 2 * 8, -0.05f, 0.05f);
    w.f32(1.0f);
    w.f32(0.0f);
  }
  if (variant == BlobVariant::ShortByOne) w.bytes.pop_back();
  if (variant == BlobVariant::LongByOne) w.bytes.push_back(0);
  return std::move(w.bytes);
}

}  // namespace qm_engine::native::testing_support
