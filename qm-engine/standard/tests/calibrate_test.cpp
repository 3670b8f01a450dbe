// The latency calibration over the scripted fake: its signal, timing statistics and choice.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fake_fe.hpp"
#include "qm-engine/standard/calibrate.hpp"

namespace qm_engine {
namespace {

// The two fixture paths differ, so the fake's record of created sessions shows which model each
// device opened.
const std::filesystem::path kCpuModel = QM_ORT_FIXTURE_DIR "/good.onnx";
const std::filesystem::path kGpuModel = QM_ORT_FIXTURE_DIR "/hop160.onnx";

// A successful measurement with CPU time available, 0.5 ms of CPU per hop and a 20 ms load, in the
// field order the display test shows.
LatencyMeasurement values(double p99, double max, double median = 1.0) {
  return {LatencyValues{true, 0.5, 20.0, median, p99, max}};
}
LatencyMeasurement failure(const char* text) { return {LatencyFailure{text}}; }

TEST(CalibrationSignal, IsTheSameTonePulseInNoiseEveryTime) {
  auto signal = calibration_signal();
  // 57600 samples are 3.6 s at 16 kHz, or 225 hops of 256: as many as 25 warm-up calls plus 200
  // timed ones.
  ASSERT_EQ(signal.size(), 57600u);
  // The signal is generated the same way on every call, so equal vectors are expected.
  EXPECT_EQ(signal, calibration_signal());
  // Sample 0 is noise only; the others were computed apart from this code, in 32-bit floats.
  EXPECT_FLOAT_EQ(signal[0], -0.01965789869427681f);
  EXPECT_NEAR(signal[1], -0.012317003682255745f, 1e-7);
  EXPECT_NEAR(signal[10000], 1.8787421140586957e-05f, 1e-7);
  EXPECT_NEAR(signal[20000], 0.01947796158492565f, 1e-7);
  // The tone is loudest where |sin(2.5 s)| peaks (s = 0.628) and gone where it vanishes (s = 1.257).
  auto energy = [&](double seconds) {
    double e = 0;
    // The window is the 800 samples centred on the given second, e.g. at 0.628 s it covers indexes
    // 9648 to 10447.
    for (std::size_t i = 0; i < 800; ++i) e += std::pow(signal[static_cast<std::size_t>(seconds * 16000) - 400 + i], 2);
    return e / 800;
  };
  // The tone's loudest point must carry at least 20 times the energy of the point where it
  // vanishes.
  EXPECT_GT(energy(0.628), 20 * energy(1.257));
  for (float v : signal) ASSERT_LE(std::fabs(v), 0.36f);
}

TEST(LatencyMeasurement, MarginBoundsAreInclusive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    LatencyMeasurement m;
    bool holds;
  } cases[] = {
      {values(4.0, 8.0), true},   {values(3.0, 9.5), false}, {values(4.01, 5.0), false},
      {values(nan, 5.0), false},  {values(1.0, nan), false}, {failure("gone"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.holds_margin(), c.holds) << c.m.display();
}

TEST(LatencyMeasurement, DisplayTexts) {
  // Milliseconds show two decimals, except the load, which is rounded to whole milliseconds (123.6
  // becomes 124).
  EXPECT_EQ(values(1.234, 2.5, 0.987).display(),
            "median 0.99 ms, p99 1.23 ms, max 2.50 ms, CPU 0.50 ms/hop, load 20 ms");
  LatencyMeasurement no_cpu{LatencyValues{false, 0, 123.6, 1, 2, 3}};
  EXPECT_EQ(no_cpu.display(), "median 1.00 ms, p99 2.00 ms, max 3.00 ms, CPU time unavailable, load 124 ms");
  EXPECT_EQ(failure("no device").display(), "unavailable (no device)");
}

TEST(ChooseDevice, FirstMatchingRowDecides) {
  struct Case {
    LatencyMeasurement cpu;
    std::optional<LatencyMeasurement> gpu;
    ComputeDevice choice;
    const char* reason;
  } cases[] = {
      {values(4.0, 8.0), std::nullopt, ComputeDevice::cpu(), "the CPU holds the latency margin (p99 4.00 ms)"},
      {values(3.0, 9.5), failure("x"), ComputeDevice::cpu(), "the GPU is unavailable"},
      {failure("x"), failure("y"), ComputeDevice::cpu(), "the GPU is unavailable"},
      {failure("bad model"), values(1.0, 2.0), ComputeDevice::gpu(0), "the CPU session failed (bad model)"},
      {values(3.0, 9.5), values(1.0, 2.0), ComputeDevice::gpu(0),
       "the CPU misses the latency margin (p99 3.00 ms) and the GPU holds it"},
      {values(5.0, 9.0), values(4.5, 6.0), ComputeDevice::cpu(),
       "the GPU misses the latency margin (p99 4.50 ms, max 6.00 ms)"},
      // A CPU that cannot run loses to a GPU that runs, even outside the margin.
      {failure("bad model"), values(4.5, 6.0), ComputeDevice::gpu(0), "the CPU session failed (bad model)"},
  };
  for (const auto& c : cases) {
    // choose_device returns the device and the reason text that the calibration summary prints
    // after "because".
    auto [choice, reason] = choose_device(c.cpu, c.gpu);
    EXPECT_EQ(choice, c.choice) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(MeasureDevice, TimesTwoHundredCallsAfterTwentyFiveWarmUps) {
  auto& fake = fake_fe::reset();
  fake.cpu.create_cost_ms = 12.4;
  // Warm-up calls cost 5 ms; timed call j costs (j + 1) × 0.01 ms.
  fake.cpu.cost_ms = [](int i) { return i < 25 ? 5.0 : (i - 24) * 0.01; };
  auto m = measure_device(kCpuModel, kGpuModel, ComputeDevice::cpu(), fake_fe::api(), fake_fe::clocks());
  const auto* v = m.values();
  ASSERT_NE(v, nullptr) << m.display();
  EXPECT_NEAR(v->load_ms, 12.4, 1e-5);
  EXPECT_NEAR(v->median_ms, 1.01, 1e-5);  // index 100
  EXPECT_NEAR(v->p99_ms, 1.98, 1e-5);     // index 197
  EXPECT_NEAR(v->max_ms, 2.00, 1e-5);
  EXPECT_TRUE(v->cpu_time_available);
  EXPECT_NEAR(v->cpu_ms_per_hop, 201.0 / 200.0, 1e-6) << "the warm-up is not counted";
  // Exactly one session is created, with verbose 0, and destroyed again (live is 0).
  ASSERT_EQ(fake.created.size(), 1u);
  EXPECT_EQ(fake.created[0].path, kCpuModel.string());
  EXPECT_EQ(fake.created[0].verbose, 0);
  EXPECT_EQ(fake.live, 0);

  fake.cpu_time_available = false;
  auto no_cpu = measure_device(kCpuModel, kGpuModel, ComputeDevice::cpu(), fake_fe::api(), fake_fe::clocks());
  EXPECT_NE(no_cpu.display().find(", CPU time unavailable, "), std::string::npos) << no_cpu.display();

  // Measuring the GPU opens the GPU model with execution provider 1.
  measure_device(kCpuModel, kGpuModel, ComputeDevice::gpu(0), fake_fe::api(), fake_fe::clocks());
  EXPECT_EQ(fake.created.back().path, kGpuModel.string());
  EXPECT_EQ(fake.created.back().provider, 1);
}

TEST(MeasureDevice, FailuresBecomeTheMeasurement) {
  struct Case {
    int fail_after;
    int32_t short_result;
    std::string create_error;
    std::string text;
  } cases[] = {
      {10, -1, "", "device lost"},
      {100, -1, "", "device lost"},
      {-1, 128, "", "returned 128 samples; expected 256"},
      {-1, -1, "no model", "FastEnhancer failed to initialize on CPU: no model"},
  };
  for (const auto& c : cases) {
    auto& fake = fake_fe::reset();
    fake.cpu.fail_after = c.fail_after;
    fake.cpu.short_result = c.short_result;
    fake.cpu.create_error = c.create_error;
    auto m = measure_device(kCpuModel, std::nullopt, ComputeDevice::cpu(), fake_fe::api(), fake_fe::clocks());
    ASSERT_NE(m.failure(), nullptr);
    EXPECT_EQ(m.failure()->text, c.text);
    // Every failure path still destroys the session it opened.
    EXPECT_EQ(fake.live, 0) << "the session is destroyed";
  }
}

TEST(RunCalibration, TimesTheGpuOnlyWhenTheCpuMissesTheMargin) {
  auto& fake = fake_fe::reset();
  // At a flat 4.0 ms the CPU's p99 equals the bound, so it holds the margin and no GPU session is
  // opened.
  fake.cpu.cost_ms = [](int) { return 4.0; };
  fake.cpu.create_cost_ms = 30;
  auto report = run_calibration(kCpuModel, kGpuModel, fake_fe::api(), fake_fe::clocks());
  EXPECT_FALSE(report.gpu.has_value());
  EXPECT_EQ(report.choice, ComputeDevice::cpu());
  EXPECT_EQ(calibration_summary(report),
            "CPU: median 4.00 ms, p99 4.00 ms, max 4.00 ms, CPU 4.00 ms/hop, load 30 ms; GPU: not measured; chose CPU "
            "because the CPU holds the latency margin (p99 4.00 ms)");
  EXPECT_EQ(fake.created.size(), 1u);

  // Without DirectML the GPU cannot open; the CPU stays even though it misses.
  fake_fe::reset();
  // One 9.5 ms call makes the CPU's max exceed the margin, so the GPU is measured; its create
  // error makes it a failure, and the CPU is chosen.
  fake_fe::state().cpu.cost_ms = [](int i) { return i == 30 ? 9.5 : 3.0; };
  fake_fe::state().gpu.create_error = "DirectML is not available in this onnxruntime build (CPU-only package)";
  report = run_calibration(kCpuModel, kGpuModel, fake_fe::api(), fake_fe::clocks());
  ASSERT_TRUE(report.gpu.has_value());
  EXPECT_EQ(report.choice, ComputeDevice::cpu());
  EXPECT_EQ(report.reason, "the GPU is unavailable");
  EXPECT_TRUE(calibration_summary(report).ends_with(
      "GPU: unavailable (FastEnhancer failed to initialize on GPU (DirectML adapter 0): DirectML is not available in "
      "this onnxruntime build (CPU-only package)); chose CPU because the GPU is unavailable"))
      << calibration_summary(report);
}

}  // namespace
}  // namespace qm_engine
