#include "qm-core/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <vector>

namespace qm_core {
namespace {

enum class Mode { Identity, Fail, Short };

class FakeEngine final : public Engine {
 public:
  FakeEngine(std::uint64_t rate, std::uint64_t hop, std::uint64_t block, Mode mode, int* calls = nullptr)
      : info_{rate, hop, block}, mode_(mode), calls_(calls) {}
  EngineInfo info() const override { return info_; }
  std::expected<std::vector<float>, EngineError> process(std::span<const float> in) override {
    if (calls_) ++*calls_;
    if (!valid_input_count(in.size(), info_.hop)) return std::unexpected(EngineError::input_count(in.size(), info_.hop));
    if (mode_ == Mode::Fail) return std::unexpected(EngineError::failed("boom"));
    if (mode_ == Mode::Short) return std::vector<float>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in.size() / 2));
    return std::vector<float>(in.begin(), in.end());
  }

 private:
  EngineInfo info_;
  Mode mode_;
  int* calls_;
};

// An engine that maps every sample through a function, so each stage of the chain sees a different signal.
class ShapingEngine final : public Engine {
 public:
  ShapingEngine(std::uint64_t rate, std::uint64_t block, std::function<float(float)> shape)
      : info_{rate, block, block}, shape_(std::move(shape)) {}
  EngineInfo info() const override { return info_; }
  std::expected<std::vector<float>, EngineError> process(std::span<const float> in) override {
    std::vector<float> out(in.size());
    std::transform(in.begin(), in.end(), out.begin(), shape_);
    return out;
  }

 private:
  EngineInfo info_;
  std::function<float(float)> shape_;
};

std::vector<float> sine(std::size_t n, double freq, double rate, double amp, std::size_t offset = 0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * 3.141592653589793 * freq * double(i + offset) / rate));
  return x;
}

double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return std::sqrt(s / double(x.size()));
}

TEST(Pipeline, PassThroughWithEqualOrNearlyEqualRatesIsACopy) {
  const auto chunk = sine(480, 440, 48000, 0.3);
  for (double out_rate : {48000.0, 48001.0}) {
    Pipeline p(nullptr, 48000, out_rate);
    EXPECT_EQ(p.process(chunk), chunk);
    EXPECT_FALSE(p.report().has_value());
  }
}

TEST(Pipeline, EngineAtInputRateCollectsWholeBlocks) {
  Pipeline p(std::make_unique<FakeEngine>(48000, 320, 1280, Mode::Identity), 48000, 48000);
  EXPECT_EQ(p.process(sine(1280, 440, 48000, 0.3)).size(), 1280u);
  EXPECT_EQ(p.process(sine(480, 440, 48000, 0.3)).size(), 0u);
  EXPECT_EQ(p.process(sine(480, 440, 48000, 0.3)).size(), 0u);
  EXPECT_EQ(p.process(sine(480, 440, 48000, 0.3)).size(), 1280u);
}

TEST(Pipeline, ExactlyOneHertzApartMakesAResamplerOnlyAroundAnEngine) {
  // Around an engine a difference of exactly 1 Hz is resampled: 1280 samples at 48001 Hz are fewer
  // than 1280 at the engine's 48000 Hz, so no block is whole yet.
  Pipeline with_engine(std::make_unique<FakeEngine>(48000, 320, 1280, Mode::Identity), 48001, 48001);
  EXPECT_EQ(with_engine.process(sine(1280, 440, 48001, 0.3)).size(), 0u);
  Pipeline at_rate(std::make_unique<FakeEngine>(48000, 320, 1280, Mode::Identity), 48000.5, 48000.5);
  EXPECT_EQ(at_rate.process(sine(1280, 440, 48000, 0.3)).size(), 1280u);
}

TEST(Pipeline, SixteenKilohertzEngineGivesBurstsOf766Then768) {
  Pipeline p(std::make_unique<FakeEngine>(16000, 256, 256, Mode::Identity), 48000, 48000);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 16; ++i) sizes.push_back(p.process(sine(480, 440, 48000, 0.3, 480 * i)).size());
  // 160 engine samples arrive per call; a call returns the blocks of 256 that became whole, 3 x 256
  // output samples each, less the two positions the output resampler holds back at the start.
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::size_t blocks = (160 * (k + 1)) / 256 - (160 * k) / 256;
    EXPECT_EQ(sizes[k], blocks * 768 - (k == 1 ? 2 : 0)) << "call " << k;
  }
  EXPECT_EQ(std::count(sizes.begin(), sizes.begin() + 8, 0u), 3);
}

TEST(Pipeline, HighPassCoefficientsAtBothEngineRates) {
  const Biquad at16 = butterworth_highpass(80.0 / 8000.0);
  EXPECT_FLOAT_EQ(at16.b0, 0.9780305f);
  EXPECT_FLOAT_EQ(at16.b1, -1.956061f);
  EXPECT_FLOAT_EQ(at16.b2, 0.9780305f);
  EXPECT_FLOAT_EQ(at16.a1, -1.9555782f);
  EXPECT_FLOAT_EQ(at16.a2, 0.9565437f);
  const Biquad at48 = butterworth_highpass(80.0 / 24000.0);
  EXPECT_FLOAT_EQ(at48.b0, 0.99262255f);
  EXPECT_FLOAT_EQ(at48.b1, -1.9852451f);
  EXPECT_FLOAT_EQ(at48.a1, -1.9851906f);
  EXPECT_FLOAT_EQ(at48.a2, 0.9852995f);
}

TEST(Pipeline, FailingEnginePassesRawAudioAndReportsItsErrors) {
  Pipeline p(std::make_unique<FakeEngine>(48000, 320, 1280, Mode::Fail), 48000, 48000);
  const auto chunk = sine(1280, 50, 48000, 0.5);  // 50 Hz: a high-pass would have changed it
  EXPECT_EQ(p.process(chunk), chunk);
  EXPECT_EQ(p.process(chunk), chunk);
  EXPECT_EQ(p.report(), "Pipeline levels: speech 0% | engine errors 2 (last: boom)");
  EXPECT_EQ(p.report(), "Pipeline levels: speech 0%");
  EXPECT_EQ(p.process(chunk), chunk);
  EXPECT_EQ(p.report(), "Pipeline levels: speech 0% | engine errors 3 (last: boom)");
}

TEST(Pipeline, ShortEngineOutputIsFilteredButNotMetered) {
  Pipeline p(std::make_unique<FakeEngine>(48000, 320, 1280, Mode::Short), 48000, 48000);
  const auto out = p.process(sine(1280, 1000, 48000, 0.5));
  EXPECT_EQ(out.size(), 640u);
  EXPECT_EQ(p.report(), "Pipeline levels: speech 0%");
}

TEST(Pipeline, MetersFourStagesOfSpeechBlocks) {
  Pipeline p(std::make_unique<FakeEngine>(48000, 320, 1280, Mode::Identity), 48000, 48000);
  for (int i = 0; i < 4; ++i) p.process(sine(1280, 1000, 48000, 0.5, 1280 * i));
  const auto report = *p.report();
  EXPECT_EQ(report.rfind("Pipeline levels: speech 100% | input -9.0 dBFS (peak -6.0) | enhancer -9.0 dBFS (peak -6.0) | highpass ", 0), 0u)
      << report;
  EXPECT_NE(report.find(" | gate "), std::string::npos);
}

struct StageLevel {
  std::string name;
  double level;
  double peak;
};

std::vector<StageLevel> stage_levels(const std::string& report) {
  static const std::regex stage(R"( \| (\w+) (-?[0-9.]+) dBFS \(peak (-?[0-9.]+)\))");
  std::vector<StageLevel> levels;
  for (std::sregex_iterator it(report.begin(), report.end(), stage), end; it != end; ++it)
    levels.push_back({(*it)[1], std::stod((*it)[2]), std::stod((*it)[3])});
  return levels;
}

// The engine turns a loud 1 kHz tone into a quiet one riding on a large offset. The high-pass removes
// the offset, which leaves only the quiet tone for the gate, so the gate stays closed; a gate placed
// before the high-pass would see the offset and stay open.
float tone_on_offset(float x) { return 0.004f * x + 0.25f; }

TEST(Pipeline, MetersInputEngineHighPassAndGateInThatOrder) {
  Pipeline p(std::make_unique<ShapingEngine>(48000, 1280, tone_on_offset), 48000, 48000);
  std::size_t at = 0;
  for (int i = 0; i < 40; ++i, at += 1280) p.process(sine(1280, 1000, 48000, 0.5, at));
  p.report();  // the settling of the high-pass and the gate stays out of the period checked
  for (int i = 0; i < 40; ++i, at += 1280) p.process(sine(1280, 1000, 48000, 0.5, at));
  const std::string report = *p.report();
  ASSERT_EQ(report.rfind("Pipeline levels: speech 100%", 0), 0u) << report;
  const auto levels = stage_levels(report);
  ASSERT_EQ(levels.size(), 4u) << report;
  struct Expected {
    const char* name;
    double level;
    double peak;
  };
  // input: amplitude 0.5; enhancer: 0.25 + 0.002 sin; highpass: 0.002 sin; gate: that, 70 dB down.
  const Expected expected[] = {{"input", -9.03, -6.02}, {"enhancer", -12.04, -11.97},
                               {"highpass", -56.99, -53.98}, {"gate", -127.0, -124.0}};
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(levels[s].name, expected[s].name) << report;
    const double tolerance = s == 3 ? 1.0 : 0.11;
    EXPECT_NEAR(levels[s].level, expected[s].level, tolerance) << expected[s].name << ": " << report;
    EXPECT_NEAR(levels[s].peak, expected[s].peak, tolerance) << expected[s].name << ": " << report;
  }
}

TEST(Pipeline, OutputIsTheEngineOutputHighPassedThenGated) {
  const std::uint64_t block = 1280;
  Pipeline p(std::make_unique<ShapingEngine>(48000, block, tone_on_offset), 48000, 48000);
  Biquad highpass = butterworth_highpass(80.0 / 24000.0);
  NoiseGate gate(48000);
  for (std::size_t at = 0; at < 48000; at += block) {
    const auto in = sine(block, 1000, 48000, 0.5, at);
    std::vector<float> expected(in.size());
    std::transform(in.begin(), in.end(), expected.begin(), tone_on_offset);
    highpass.process(expected);
    gate.process(expected);
    ASSERT_EQ(p.process(in), expected) << "block at " << at;
  }
}

TEST(Pipeline, HighPassCornerIs80HzAtEitherEngineRate) {
  struct Case {
    std::uint64_t engine_rate;
    std::uint64_t block;
    double freq;
  };
  const Case cases[] = {{16000, 256, 80}, {16000, 256, 40}, {16000, 256, 400},
                        {48000, 1280, 80}, {48000, 1280, 40}, {48000, 1280, 400}};
  for (const Case& c : cases) {
    // A second-order Butterworth high-pass: -3 dB at the corner, -12.3 dB an octave below.
    const double expected = 1.0 / std::sqrt(1.0 + std::pow(80.0 / c.freq, 4.0));
    Pipeline p(std::make_unique<FakeEngine>(c.engine_rate, c.block, c.block, Mode::Identity), 48000, 48000);
    const auto in = sine(48000 * 2, c.freq, 48000, 0.5);
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += 480) {
      const auto part = p.process(std::span(in).subspan(at, 480));
      out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_GT(out.size(), 48000u);
    // The last second, when filter and gate have settled, against the input's level.
    const double gain = rms(std::span(out).last(48000)) / rms(std::span(in).last(48000));
    EXPECT_NEAR(gain, expected, 0.005) << c.freq << " Hz at an engine rate of " << c.engine_rate;
  }
}

TEST(Pipeline, QuietToneIsScaledByTheClosedGain) {
  Pipeline p(std::make_unique<FakeEngine>(48000, 320, 1280, Mode::Identity), 48000, 48000);
  std::vector<float> in, out;
  for (int i = 0; i < 40; ++i) {
    in = sine(1280, 1000, 48000, 0.002, 1280 * i);
    out = p.process(in);
  }
  EXPECT_NEAR(rms(out) / rms(in), 0.000316, 0.000316 * 0.05);
}

TEST(Pipeline, LongChunkIsProcessedInFull) {
  int calls = 0;
  Pipeline p(std::make_unique<FakeEngine>(16000, 256, 256, Mode::Identity, &calls), 48000, 48000);
  // 500 ms at 48 kHz fits the input ring but is twice the engine ring at 16 kHz.
  const auto out = p.process(sine(24000, 440, 48000, 0.3));
  EXPECT_EQ(calls, 31);  // 8000 engine samples: 31 whole blocks, the rest waits
  EXPECT_EQ(out.size(), 31u * 768 - 2);
}

TEST(Pipeline, NonFiniteInputEntersAsSilenceAndTheChainRecovers) {
  struct Case {
    const char* name;
    std::uint64_t engine_rate;  // 0: no engine
    double input_rate;
  } cases[] = {
      {"pass-through at 48 kHz", 0, 48000},
      {"pass-through at 16 kHz", 0, 16000},
      {"16 kHz engine", 16000, 48000},
      {"48 kHz engine", 48000, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p(c.engine_rate ? std::make_unique<FakeEngine>(c.engine_rate, 128, 256, Mode::Identity) : nullptr,
               c.input_rate, 48000);
    std::size_t total = 0;
    for (int chunk = 0; chunk < 40; ++chunk) {
      auto x = sine(480, 440, c.input_rate, 0.3, 480 * static_cast<std::size_t>(chunk));
      if (chunk == 3) {
        x[7] = std::numeric_limits<float>::quiet_NaN();
        x[100] = std::numeric_limits<float>::infinity();
        x[200] = -std::numeric_limits<float>::infinity();
      }
      const auto y = p.process(x);
      total += y.size();
      for (float v : y) ASSERT_TRUE(std::isfinite(v)) << "chunk " << chunk;
    }
    EXPECT_GT(total, 0u);
  }
}

TEST(NoiseGate, LoneImpulseHoldsTheGateOpenFor20msAfterTheLevelFalls) {
  const double rate = 16000;
  NoiseGate gate(rate);
  std::vector<float> silence(4000, 0.0f);
  gate.process(silence);
  // A tiny probe (far below the threshold) makes the gain visible without moving the envelope.
  std::vector<float> x(3000, 1e-6f);
  x[0] = 1.0f;
  gate.process(x);
  const double attack = std::exp(-1.0 / (rate * 0.005)), release = std::exp(-1.0 / (rate * 0.080));
  const double env0 = 1.0 - attack;
  EXPECT_NEAR(env0, 0.0124, 0.0001);
  // The first sample whose envelope is back below 0.008, then 320 more samples targeted open.
  const auto below = static_cast<std::size_t>(std::ceil(std::log(0.008 / env0) / std::log(release)));
  std::size_t peak = 1;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i] > x[peak]) peak = i;
  EXPECT_NEAR(double(peak), double(below + 320 - 1), 2.0);
}

}  // namespace
}  // namespace qm_core
