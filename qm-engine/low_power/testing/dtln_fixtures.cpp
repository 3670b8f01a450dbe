/*
 * Builds DtlnWeights for tests: all-zero arrays in the sizes the engine packs, uniformly random
 * ones from a seed, and a pass-through set. It then flattens them into the ordered array list and
 * byte layout of a weight file. zero_weights is the base that the other two builders fill in.
 */
#include "qm-engine/low_power/testing/dtln_fixtures.hpp"

#include <cstring>
#include <random>

namespace qm_engine::testing {
namespace {

LstmWeights lstm(std::size_t input) {
  LstmWeights l;
  l.input = input;
  l.w_ih.assign(kDtlnGates * input, 0.0f);
  l.w_hh.assign(kDtlnGates * kDtlnUnits, 0.0f);
  l.bias.assign(kDtlnGates, 0.0f);
  return l;
}

DenseWeights dense(std::size_t input, std::size_t outputs) {
  DenseWeights d;
  d.input = input;
  // Row-major: outputs rows of input floats each, matching how PaddedMatrix::place reads a block.
  d.w.assign(outputs * input, 0.0f);
  d.bias.assign(outputs, 0.0f);
  return d;
}

template <class F>
void for_each_array(DtlnWeights& w, F&& f) {
  for (LstmWeights* l : {&w.lstm1, &w.lstm2, &w.lstm3, &w.lstm4}) {
    f(l->w_ih);
    f(l->w_hh);
    f(l->bias);
  }
  for (DenseWeights* d : {&w.mask1, &w.encoder, &w.mask2, &w.decoder}) {
    f(d->w);
    f(d->bias);
  }
  f(w.norm_scale);
  f(w.norm_offset);
}

}  // namespace

DtlnWeights zero_weights(float epsilon) {
  DtlnWeights w;
  w.lstm1 = lstm(kDtlnBins);
  w.lstm2 = lstm(kDtlnUnits);
  w.mask1 = dense(kDtlnUnits, kDtlnBins);
  w.encoder = dense(kDtlnWindow, kDtlnFeatures);
  w.norm_epsilon = epsilon;
  w.norm_scale.assign(kDtlnFeatures, 0.0f);
  w.norm_offset.assign(kDtlnFeatures, 0.0f);
  w.lstm3 = lstm(kDtlnFeatures);
  w.lstm4 = lstm(kDtlnUnits);
  w.mask2 = dense(kDtlnUnits, kDtlnFeatures);
  w.decoder = dense(kDtlnFeatures, kDtlnWindow);
  return w;
}

DtlnWeights random_weights(std::uint32_t seed, float scale) {
  // The same seed gives the same weights with the same standard library. Arrays are filled in
  // for_each_array's order, which leaves norm_epsilon alone.
  DtlnWeights w = zero_weights(1e-3f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  for_each_array(w, [&](std::vector<float>& a) {
    for (float& v : a) v = dist(rng);
  });
  return w;
}

DtlnWeights delay_line_weights() {
  DtlnWeights w = zero_weights(1e-3f);
  // sigmoid(100) rounds to exactly 1 in single precision.
  for (float& b : w.mask1.bias) b = 100.0f;
  for (float& b : w.mask2.bias) b = 100.0f;
  // Because the mask weights are zero, the logits equal the biases and both masks are 1.
  // norm_scale stays zero, but that is harmless because the feature mask multiplies the encoder
  // output. Output sample k of a hop is then window sample k, the input from 384 samples earlier,
  // up to transform rounding.
  for (std::size_t k = 0; k < kDtlnHop; ++k) {
    w.encoder.w[k * kDtlnWindow + k] = 1.0f;    // feature k = window sample k
    w.decoder.w[k * kDtlnFeatures + k] = 1.0f;  // output k = feature k
  }
  return w;
}

std::vector<std::vector<float>> dtln_arrays(const DtlnWeights& w) {
  std::vector<std::vector<float>> arrays;
  for (const LstmWeights* l : {&w.lstm1, &w.lstm2}) arrays.insert(arrays.end(), {l->w_ih, l->w_hh, l->bias});
  // The epsilon goes in as a one-element array between the encoder and the normalisation vectors,
  // for 23 arrays in all.
  arrays.insert(arrays.end(), {w.mask1.w, w.mask1.bias, w.encoder.w, w.encoder.bias, {w.norm_epsilon}, w.norm_scale,
                               w.norm_offset});
  for (const LstmWeights* l : {&w.lstm3, &w.lstm4}) arrays.insert(arrays.end(), {l->w_ih, l->w_hh, l->bias});
  arrays.insert(arrays.end(), {w.mask2.w, w.mask2.bias, w.decoder.w, w.decoder.bias});
  return arrays;
}

std::vector<std::byte> dtln_file(const std::vector<std::vector<float>>& arrays, std::uint32_t declared) {
  std::vector<std::byte> out(12);
  std::memcpy(out.data(), kDtlnMagic, 8);
  // The header is 8 magic bytes, then declared exactly as given, in host byte order, whatever
  // arrays.size() is. Each array follows as its 4-byte count and its raw floats.
  std::memcpy(out.data() + 8, &declared, 4);
  for (const auto& a : arrays) {
    const std::uint32_t n = static_cast<std::uint32_t>(a.size());
    const std::size_t at = out.size();
    out.resize(at + 4 + a.size() * 4);
    std::memcpy(out.data() + at, &n, 4);
    std::memcpy(out.data() + at + 4, a.data(), a.size() * 4);
  }
  return out;
}

}  // namespace qm_engine::testing
