// The FastEnhancer-B model from the shared folder through the wrapper and the standard engine.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qm-core/log.hpp"
#include "qm-engine/standard/calibrate.hpp"
#include "qm-engine/standard/fe_api.h"
#include "qm-engine/standard/standard.hpp"
#include "qm-core/wav/testing/recordings.hpp"

namespace qm_engine {
namespace {

// The model path is built from the QM_SHARED_DIR build macro; each test skips rather than fails
// when the file is absent.
const std::filesystem::path kModel = QM_SHARED_DIR "/models/fastenhancer_b.onnx";
const std::filesystem::path kNoisy = qm_wav::testing::shared_recording("p232_013_noisy.wav");

struct Destroy {
  void operator()(FastEnhancerSession* h) const { fe_destroy(h); }
};
using Handle = std::unique_ptr<FastEnhancerSession, Destroy>;

class RealModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so every test below may assume the model exists.
    if (!std::filesystem::exists(kModel)) GTEST_SKIP() << "the shared model " << kModel << " is absent";
  }
  // Opens the model on the CPU; a failure is recorded with the last error, but the null handle is
  // returned so callers can ASSERT on it.
  static Handle open() {
    Handle h(fe_create(kModel.c_str(), 0, 0, 0));
    EXPECT_NE(h, nullptr) << fe_last_error();
    return h;
  }
  // Runs the whole vector through one fe_process call and expects the full count back; callers
  // pass multiples of 256 only, since other sizes are refused.
  static std::vector<float> run(FastEnhancerSession* h, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    EXPECT_EQ(fe_process(h, in.data(), static_cast<int32_t>(in.size()), out.data()), static_cast<int32_t>(in.size()))
        << fe_last_error();
    return out;
  }
};

// Keeps the first n samples of the calibration signal, so every test feeds the model the same
// deterministic input.
std::vector<float> signal(std::size_t n) {
  auto s = calibration_signal();
  s.resize(n);
  return s;
}

TEST_F(RealModel, ContractAndDeterminism) {
  Handle a = open(), b = open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fe_hop_size(a.get()), 256);
  // 256 + 3 * 24 * 36 + 256 = 256 + 2592 + 256 = 3104 floats of carried state.
  EXPECT_EQ(fe_state_size(a.get()), 256 + 3 * 24 * 36 + 256);
  auto in = signal(256 * 4);
  // Two fresh sessions given the same four hops must agree bit for bit.
  EXPECT_EQ(run(a.get(), in), run(b.get(), in)) << "fresh sessions give bit-identical output";
}

TEST_F(RealModel, ThreeHopsInOneCallEqualThreeCalls) {
  Handle whole = open(), split = open();
  ASSERT_TRUE(whole && split);
  auto in = signal(768);
  auto a = run(whole.get(), in);
  std::vector<float> b;
  for (int k = 0; k < 3; ++k) {
    auto part = run(split.get(), std::vector<float>(in.begin() + 256 * k, in.begin() + 256 * (k + 1)));
    b.insert(b.end(), part.begin(), part.end());
  }
  EXPECT_EQ(a, b);
}

TEST_F(RealModel, StateCarriedToASecondSessionContinuesIdentically) {
  Handle first = open(), second = open();
  ASSERT_TRUE(first && second);
  auto in = signal(256 * 6);
  std::vector<float> head(in.begin(), in.begin() + 256 * 3), tail(in.begin() + 256 * 3, in.end());
  run(first.get(), head);
  std::vector<float> state(static_cast<std::size_t>(fe_state_size(first.get())));
  fe_get_state(first.get(), state.data());
  // A state that is not all zeros shows the copy carries something, so the comparison below cannot
  // pass merely because both sessions start from zeros.
  EXPECT_TRUE(std::any_of(state.begin(), state.end(), [](float v) { return v != 0.0f; }));
  fe_set_state(second.get(), state.data());
  // The first session continues from its own state and the second from the copied state; their
  // outputs must match.
  EXPECT_EQ(run(first.get(), tail), run(second.get(), tail));
}

TEST_F(RealModel, StandardEngineLowersTheNoiseInSpeechPauses) {
  if (!std::filesystem::exists(kNoisy)) GTEST_SKIP() << "the shared recording " << kNoisy << " is absent";
  auto audio = qm_wav::read_audio(kNoisy);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  ASSERT_EQ(audio->rate, 16000);
  std::vector<float> noisy = audio->samples;
  // Drops any partial hop at the end; 40,000 samples, for example, become 156 * 256 = 39,936.
  noisy.resize(noisy.size() / 256 * 256);
  // More than one second of 16 kHz audio, so there are enough frames to form a quarter.
  ASSERT_GT(noisy.size(), 16000u);

  // CPU choice, no GPU model, not verbose, over the real entry points.
  auto engine = StandardEngine::create(kModel, std::nullopt, qm_core::DeviceChoice::Cpu, false);
  ASSERT_TRUE(engine) << engine.error().display();
  std::vector<float> clean;
  // Feeds one 256-sample hop per call, the way a stream would arrive.
  for (std::size_t i = 0; i < noisy.size(); i += 256) {
    auto out = (*engine)->process(std::span<const float>(noisy).subspan(i, 256));
    ASSERT_TRUE(out) << out.error().display();
    clean.insert(clean.end(), out->begin(), out->end());
  }
  ASSERT_EQ(clean.size(), noisy.size());
  for (float v : clean) ASSERT_TRUE(std::isfinite(v));

  // The pauses: the quietest quarter of 1024-sample frames of the noisy input.
  constexpr std::size_t frame = 1024;
  std::vector<std::pair<double, std::size_t>> energies;
  auto energy = [&](const std::vector<float>& x, std::size_t f) {
    double e = 0;
    for (std::size_t i = f * frame; i < (f + 1) * frame; ++i) e += double(x[i]) * x[i];
    return e;
  };
  for (std::size_t f = 0; f < noisy.size() / frame; ++f) energies.emplace_back(energy(noisy, f), f);
  // Pairs sort by energy first, so the first quarter holds the quietest frames, with the frame
  // index kept for the lookup in the output.
  std::sort(energies.begin(), energies.end());
  double in_pauses = 0, out_pauses = 0;
  // energies.size() / 4 frames are summed; 39 frames, for example, give 9.
  for (std::size_t k = 0; k < energies.size() / 4; ++k) {
    in_pauses += energies[k].first;
    out_pauses += energy(clean, energies[k].second);
  }
  ASSERT_GT(in_pauses, 0.0);
  // The output must keep less than a quarter of the noisy energy in those same frames.
  EXPECT_LT(out_pauses, 0.25 * in_pauses) << "noise energy in pauses: " << in_pauses << " in, " << out_pauses << " out";
}

TEST_F(RealModel, GpuRequestWithoutDirectMlRunsOnTheCpu) {
  qm_core::log::ScopedCapture capture;
  // The CPU-only runtime cannot open DirectML, so the engine must fall back to the CPU, warn, and
  // still process a hop.
  auto engine = StandardEngine::create(kModel, std::nullopt, qm_core::DeviceChoice::Gpu, false);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ((*engine)->device(), ComputeDevice::cpu());
  EXPECT_TRUE(capture.sink().contains(
      qm_core::log::Level::Warn,
      "FastEnhancer failed to initialize on GPU (DirectML adapter 0): DirectML is not available in this onnxruntime "
      "build (CPU-only package); using the CPU instead"));
  auto out = (*engine)->process(signal(256));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 256u);
}

TEST_F(RealModel, CalibrationMeasuresTheRealModel) {
  // No GPU model is passed; the report must still hold CPU figures in order median <= p99 <= max.
  auto report = run_calibration(kModel, std::nullopt);
  ASSERT_NE(report.cpu.values(), nullptr) << report.cpu.display();
  const auto& v = *report.cpu.values();
  EXPECT_GT(v.median_ms, 0.0);
  EXPECT_LE(v.median_ms, v.p99_ms);
  EXPECT_LE(v.p99_ms, v.max_ms);
  EXPECT_TRUE(v.cpu_time_available);
  // If a GPU entry exists, it must be a failure, and the reason must name the unavailable GPU.
  if (report.gpu) {
    ASSERT_NE(report.gpu->failure(), nullptr);
    EXPECT_EQ(report.reason, "the GPU is unavailable");
  }
  EXPECT_EQ(report.choice, ComputeDevice::cpu());
}

}  // namespace
}  // namespace qm_engine
