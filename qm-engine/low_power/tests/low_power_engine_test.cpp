#include "qm-engine/low_power/low_power_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "qm-engine/low_power/testing/dtln_fixtures.hpp"
#include "qm-core/log.hpp"

namespace qm_engine {
namespace {

std::unique_ptr<LowPowerEngine> build(const DtlnWeights& w) {
  auto engine = LowPowerEngine::create(w);
  if (!engine) ADD_FAILURE() << engine.error();
  return engine ? std::move(*engine) : nullptr;
}

std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

std::vector<float> run(LowPowerEngine& engine, const std::vector<float>& input, std::size_t block) {
  std::vector<float> out;
  for (std::size_t i = 0; i < input.size(); i += block) {
    auto r = engine.process(std::span(input).subspan(i, block));
    EXPECT_TRUE(r.has_value());
    if (r) out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

TEST(LowPowerEngine, ReportsItsFramingAndLogsItsStart) {
  qm_core::log::ScopedCapture capture;
  auto engine = build(testing::zero_weights());
  ASSERT_TRUE(engine);
  const auto info = engine->info();
  EXPECT_EQ(info.sample_rate, 16000u);
  EXPECT_EQ(info.hop, 128u);
  EXPECT_EQ(info.block, 512u);
  EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Info,
                                      "DTLN processor initialized (sampleRate: 16000, blockShift: 128)"));
}

TEST(LowPowerEngine, AcceptsWholeHopsOnly) {
  auto engine = build(testing::random_weights(3));
  ASSERT_TRUE(engine);
  for (std::size_t n : {512u, 384u, 128u}) {
    auto r = engine->process(std::vector<float>(n, 0.1f));
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->size(), n);
  }
  for (std::size_t n : {500u, 0u, 1u}) {
    auto r = engine->process(std::vector<float>(n, 0.1f));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().display(),
              "Speech enhancer input count " + std::to_string(n) + " is not a multiple of hop size 128.");
  }
}

TEST(LowPowerEngine, ZeroWeightsGiveSilence) {
  auto engine = build(testing::zero_weights());
  ASSERT_TRUE(engine);
  for (float v : run(*engine, noise(4096, 11), 512)) ASSERT_EQ(v, 0.0f);
}

TEST(LowPowerEngine, DelayLineWeightsDelayByExactly384Samples) {
  auto engine = build(testing::delay_line_weights());
  ASSERT_TRUE(engine);
  // A negative offset: the DC bin of every window is negative and must stay so.
  auto input = noise(16 * 512, 5);
  for (float& v : input) v -= 0.3f;
  const auto output = run(*engine, input, 512);
  ASSERT_EQ(output.size(), input.size());
  // Only the round trip through the two transforms rounds.
  for (std::size_t t = 0; t < 384; ++t) ASSERT_NEAR(output[t], 0.0f, 1e-6f) << t;
  double error = 0.0;
  for (std::size_t t = 384; t < output.size(); ++t) {
    ASSERT_NEAR(output[t], input[t - 384], 1e-5f) << t;
    error = std::max(error, std::abs(double(output[t]) - input[t - 384]));
  }
  // The noise is white, so a delay one sample off would miss by the signal's own size.
  EXPECT_LT(error, 1e-5);
}

// One LSTM unit in double precision: gate pre-activations in the order input, forget, cell candidate,
// output.
struct UnitModel {
  double h = 0.0, c = 0.0;
  static double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
  double step(double zi, double zf, double zg, double zo) {
    c = sigmoid(zf) * c + sigmoid(zi) * std::tanh(zg);
    h = sigmoid(zo) * std::tanh(c);
    return h;
  }
};

// Gate row g (0 input, 1 forget, 2 cell candidate, 3 output) of unit k.
constexpr std::size_t row(std::size_t g, std::size_t k) { return g * kDtlnUnits + k; }

void set_gate_biases(LstmWeights& l, std::size_t k, std::array<float, 4> biases) {
  for (std::size_t g = 0; g < 4; ++g) l.bias[row(g, k)] = biases[g];
}

// An LSTM whose unit 0 passes its input's first value on: input and output gates open, forget gate shut,
// cell candidate tanh(gain * x[0] + offset).
void pass_on(LstmWeights& l, float gain, float offset) {
  set_gate_biases(l, 0, {30.0f, -30.0f, offset, 30.0f});
  l.w_ih[row(2, 0) * l.input] = gain;
}

// Every spectral bin (or every feature) masked by sigmoid(gain * x[0] + offset).
void mask_from_first(DenseWeights& d, float gain, float offset) {
  for (std::size_t r = 0; r < d.outputs(); ++r) {
    d.w[r * d.input] = gain;
    d.bias[r] = offset;
  }
}

// The delay line with one core driven by a single LSTM unit through designed weights: every sample of a
// hop comes out scaled by that hop's mask, so the gate order, the state carried from hop to hop, the
// recurrence, the normalisation and what the feature mask multiplies all show in the output.
TEST(LowPowerEngine, DesignedWeightsFollowTheLstmAndNormalisationArithmetic) {
  const float epsilon = 0.01f;
  struct Case {
    const char* name;
    std::function<void(DtlnWeights&)> design;
    // The mask of one hop, given the window of that hop.
    std::function<double(const std::array<double, kDtlnWindow>&)> mask;
  };
  UnitModel u1, u2, u3, u4;
  const Case cases[] = {
      {"core 1: LSTM 1 with a recurrence, LSTM 2 and mask 1",
       [](DtlnWeights& w) {
         set_gate_biases(w.lstm1, 0, {3.0f, -1.0f, 0.5f, 1.5f});
         w.lstm1.w_hh[row(2, 0) * kDtlnUnits] = 0.7f;  // the candidate also sees the previous h
         pass_on(w.lstm2, 2.0f, -0.2f);
         mask_from_first(w.mask1, 1.5f, 0.1f);
       },
       [&](const std::array<double, kDtlnWindow>&) {
         const double h1 = u1.step(3.0, -1.0, 0.5 + 0.7 * u1.h, 1.5);
         const double h2 = u2.step(30.0, -30.0, 2.0 * h1 - 0.2, 30.0);
         return UnitModel::sigmoid(1.5 * h2 + 0.1);
       }},
      {"core 2: normalisation, LSTM 3, LSTM 4 and mask 2 on the encoder output",
       [](DtlnWeights& w) {
         w.norm_scale[0] = 2.0f;
         w.norm_offset[0] = 0.3f;
         set_gate_biases(w.lstm3, 0, {0.4f, 1.0f, 0.0f, -0.5f});
         w.lstm3.w_ih[row(2, 0) * kDtlnFeatures] = 0.9f;
         pass_on(w.lstm4, 2.0f, 0.0f);
         mask_from_first(w.mask2, 3.0f, 0.0f);
       },
       [&](const std::array<double, kDtlnWindow>& window) {
         // The encoder copies the window's first 128 samples; the other 128 features are zero.
         double mean = 0.0, variance = 0.0;
         for (std::size_t k = 0; k < kDtlnHop; ++k) mean += window[k];
         mean /= 256.0;
         for (std::size_t k = 0; k < kDtlnFeatures; ++k) {
           const double e = k < kDtlnHop ? window[k] : 0.0;
           variance += (e - mean) * (e - mean);
         }
         variance /= 256.0;
         const double u0 = (window[0] - mean) / std::sqrt(variance + double(epsilon)) * 2.0 + 0.3;
         const double h3 = u3.step(0.4, 1.0, 0.9 * u0, -0.5);
         const double h4 = u4.step(30.0, -30.0, 2.0 * h3, 30.0);
         return UnitModel::sigmoid(3.0 * h4);
       }},
  };
  const auto input = noise(24 * kDtlnHop, 17);
  for (const auto& c : cases) {
    DtlnWeights w = testing::delay_line_weights();
    w.norm_epsilon = epsilon;
    c.design(w);
    auto engine = build(w);
    ASSERT_TRUE(engine);
    const auto output = run(*engine, input, 512);
    ASSERT_EQ(output.size(), input.size());
    std::array<double, kDtlnWindow> window{};
    double smallest = 1.0, largest = 0.0;
    for (std::size_t j = 0; j * kDtlnHop < input.size(); ++j) {
      std::copy(window.begin() + kDtlnHop, window.end(), window.begin());
      std::copy_n(input.begin() + j * kDtlnHop, kDtlnHop, window.end() - kDtlnHop);
      const double mask = c.mask(window);
      smallest = std::min(smallest, mask);
      largest = std::max(largest, mask);
      for (std::size_t k = 0; k < kDtlnHop; ++k)
        ASSERT_NEAR(output[j * kDtlnHop + k], mask * window[k], 2e-5) << c.name << ", hop " << j << ", sample " << k;
    }
    // The masks must move from hop to hop, or the check would not see the state.
    EXPECT_GT(largest - smallest, 0.05) << c.name;
  }
}

TEST(LowPowerEngine, BlockSizeDoesNotChangeTheOutput) {
  const auto w = testing::random_weights(9);
  auto a = build(w);
  auto b = build(w);
  ASSERT_TRUE(a && b);
  const auto input = noise(20 * 512, 21);
  const auto by512 = run(*a, input, 512);
  const auto by128 = run(*b, input, 128);
  ASSERT_EQ(by512, by128);
  double energy = 0.0;
  for (float v : by512) {
    ASSERT_TRUE(std::isfinite(v));
    energy += double(v) * v;
  }
  EXPECT_GT(energy, 0.0);
}

TEST(LowPowerEngine, StateCarriesOverBetweenCalls) {
  auto engine = build(testing::random_weights(4));
  ASSERT_TRUE(engine);
  const std::vector<float> block(512, 0.25f);
  auto first = engine->process(block);
  auto second = engine->process(block);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace qm_engine
