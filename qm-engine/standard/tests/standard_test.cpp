// The standard engine over a scripted fake of the fe_ entry points.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_fe.hpp"
#include "qm-core/log.hpp"
#include "qm-engine/standard/standard.hpp"

namespace qm_engine {
namespace {

using qm_core::DeviceChoice;
using qm_core::EngineError;
using qm_core::log::Level;

// Any existing file serves as a model for the fake.
const std::filesystem::path kCpuModel = QM_ORT_FIXTURE_DIR "/good.onnx";
// A second existing fixture, so the path recorded by the fake shows which model the engine asked
// for.
const std::filesystem::path kGpuModel = QM_ORT_FIXTURE_DIR "/hop160.onnx";

// Builds on the CPU model with an optional GPU model, not verbose, over the fake's entry points
// and clocks; each test calls fake_fe::reset before using it.
auto build(DeviceChoice choice, std::optional<std::filesystem::path> gpu = std::nullopt) {
  return StandardEngine::create(kCpuModel, gpu, choice, false, fake_fe::api(), fake_fe::clocks());
}

// One hop of a constant, so any output sample equals value + device mark + the session's block
// count.
std::vector<float> block(float value) { return std::vector<float>(256, value); }

TEST(ComputeDevice, DisplayTexts) {
  EXPECT_EQ(ComputeDevice::cpu().display(), "CPU");
  EXPECT_EQ(ComputeDevice::gpu(0).display(), "GPU (DirectML adapter 0)");
  EXPECT_EQ(ComputeDevice::gpu(12).display(), "GPU (DirectML adapter 12)");
}

TEST(StandardOpenSession, Failures) {
  auto& fake = fake_fe::reset();
  // A missing file is refused before any fe_ call, with the path in the message.
  auto missing = open_fe_session(fake_fe::api(), "/nonexistent/fastenhancer_b.onnx", ComputeDevice::cpu(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "FastEnhancer model not found: /nonexistent/fastenhancer_b.onnx");

  // The file system stops at the NUL and finds the model; the wrapper would open another file.
  std::string with_nul = kCpuModel.string() + std::string("\0.bak", 5);
  // The embedded NUL survives in the std::string length; the engine refuses the path, and created
  // stays empty, so fe_create was never reached.
  auto nul = open_fe_session(fake_fe::api(), std::filesystem::path(with_nul), ComputeDevice::cpu(), false);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "FastEnhancer model path contains NUL");
  EXPECT_TRUE(fake.created.empty());

  // 0xff is not valid UTF-8; the engine's message must show it replaced by the UTF-8 replacement
  // character, bytes EF BF BD.
  fake.gpu.create_error = "no \xff adapter";
  auto gpu = open_fe_session(fake_fe::api(), kCpuModel, ComputeDevice::gpu(3), false);
  ASSERT_FALSE(gpu);
  EXPECT_EQ(gpu.error(), "FastEnhancer failed to initialize on GPU (DirectML adapter 3): no \xEF\xBF\xBD adapter");
  ASSERT_EQ(fake.created.size(), 1u);
  // The GPU device maps to provider 1, and its adapter number becomes device_id.
  EXPECT_EQ(fake.created[0].provider, 1);
  EXPECT_EQ(fake.created[0].device_id, 3);

  // A session reporting hop 160 is refused against the expected 256; verbose true reaches
  // fe_create as 1.
  fake.cpu.hop = 160;
  auto hop = open_fe_session(fake_fe::api(), kCpuModel, ComputeDevice::cpu(), true);
  ASSERT_FALSE(hop);
  EXPECT_EQ(hop.error(), "FastEnhancer hop size mismatch: expected 256, got 160");
  EXPECT_EQ(fake.live, 0) << "the session with the wrong hop is destroyed";
  EXPECT_EQ(fake.created.back().verbose, 1);
}

TEST(StandardEngine, CpuChoiceBuildsOnTheCpuModel) {
  auto& fake = fake_fe::reset();
  {
    // With the CPU choice a GPU model is ignored: exactly one create, on the CPU model with
    // provider 0.
    auto engine = build(DeviceChoice::Cpu, kGpuModel);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ((*engine)->device(), ComputeDevice::cpu());
    auto info = (*engine)->info();
    EXPECT_EQ(info.sample_rate, 16000u);
    EXPECT_EQ(info.hop, 256u);
    EXPECT_EQ(info.block, 256u);
    ASSERT_EQ(fake.created.size(), 1u);
    EXPECT_EQ(fake.created[0].path, kCpuModel.string());
    EXPECT_EQ(fake.created[0].provider, 0);
    EXPECT_EQ(fake.live, 1);
  }
  // live falls back to 0, so the engine's destructor destroyed its session.
  EXPECT_EQ(fake.live, 0) << "releasing the engine destroys its session";

  // A CPU choice that cannot open fails outright with the CPU message.
  fake.cpu.create_error = "broken model";
  auto failed = build(DeviceChoice::Cpu);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "FastEnhancer failed to initialize on CPU: broken model");
}

TEST(StandardEngine, GpuChoiceOpensTheGpuModelOrTheCpuModel) {
  struct Case {
    std::optional<std::filesystem::path> gpu_model;
    std::filesystem::path opened;
  } cases[] = {{kGpuModel, kGpuModel}, {std::nullopt, kCpuModel}};
  // With the GPU choice, the GPU model is opened when given and the CPU model otherwise, always on
  // adapter 0.
  for (const auto& c : cases) {
    auto& fake = fake_fe::reset();
    auto engine = build(DeviceChoice::Gpu, c.gpu_model);
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->device(), ComputeDevice::gpu(0));
    ASSERT_EQ(fake.created.size(), 1u);
    EXPECT_EQ(fake.created[0].path, c.opened.string());
    EXPECT_EQ(fake.created[0].provider, 1);
    EXPECT_EQ(fake.created[0].device_id, 0);
  }
}

TEST(StandardEngine, GpuThatCannotOpenFallsBackToTheCpuWithAWarning) {
  auto& fake = fake_fe::reset();
  // The GPU cannot open, so the CPU is used and the GPU error is logged as a warning.
  fake.gpu.create_error = "DirectML is not available in this onnxruntime build (CPU-only package)";
  qm_core::log::ScopedCapture capture;
  auto engine = build(DeviceChoice::Gpu);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->device(), ComputeDevice::cpu());
  EXPECT_TRUE(capture.sink().contains(
      Level::Warn,
      "FastEnhancer failed to initialize on GPU (DirectML adapter 0): DirectML is not available in this onnxruntime "
      "build (CPU-only package); using the CPU instead"));

  // reset returns the fresh record and state() reaches the same one, so both scripts fail; the
  // error reported is the CPU's.
  fake_fe::reset().gpu.create_error = "no GPU";
  fake_fe::state().cpu.create_error = "no CPU either";
  auto none = build(DeviceChoice::Gpu);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "FastEnhancer failed to initialize on CPU: no CPU either");
}

TEST(StandardEngine, RefusesBlocksThatAreNotWholeHops) {
  fake_fe::reset();
  auto engine = build(DeviceChoice::Cpu);
  ASSERT_TRUE(engine);
  // 0, 255 and 300 are not multiples of 256; each yields an InputCount error that carries the
  // count and the hop.
  for (std::size_t n : {0, 255, 300}) {
    std::vector<float> in(n, 0.0f);
    auto out = (*engine)->process(in);
    ASSERT_FALSE(out) << n;
    const auto* count = std::get_if<EngineError::InputCount>(&out.error().kind);
    ASSERT_NE(count, nullptr) << n;
    EXPECT_EQ(count->count, n);
    EXPECT_EQ(count->hop, 256u);
  }
  // 512 is two whole hops and comes back at full size.
  EXPECT_EQ((*engine)->process(std::vector<float>(512, 0.5f))->size(), 512u);
}

TEST(StandardEngine, CpuFailuresAreReportedWithoutFallBack) {
  struct Case {
    int fail_after;
    int32_t short_result;
    const char* error;
  } cases[] = {
      {-1, 128, "FastEnhancer processing failed: returned 128 samples; expected 256"},
      {0, -1, "FastEnhancer processing failed: device lost"},
  };
  // A short result (128 of 256) and a device error both fail the block; created stays at 1, so no
  // other session is tried from the CPU.
  for (const auto& c : cases) {
    auto& fake = fake_fe::reset();
    fake.cpu.fail_after = c.fail_after;
    fake.cpu.short_result = c.short_result;
    auto engine = build(DeviceChoice::Cpu);
    ASSERT_TRUE(engine);
    auto out = (*engine)->process(block(0.5f));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.error);
    EXPECT_TRUE(std::holds_alternative<EngineError::Failed>(out.error().kind));
    EXPECT_EQ(fake.created.size(), 1u);
  }
}

TEST(StandardEngine, GpuFailureContinuesOnTheCpuFromTheGpuState) {
  auto& fake = fake_fe::reset();
  fake.gpu.fail_after = 2;
  fake.gpu.process_error = "device removed";
  auto engine = build(DeviceChoice::Gpu);
  ASSERT_TRUE(engine);
  // Two blocks on the GPU: mark 1000 plus the block count so far.
  EXPECT_EQ((*engine)->process(block(0.5f))->front(), 1000.5f);
  EXPECT_EQ((*engine)->process(block(0.5f))->front(), 1001.5f);

  qm_core::log::ScopedCapture capture;
  // The third GPU block fails (fail_after 2); its state, with state[0] = 2, moves to a new CPU
  // session, which reruns the block: 2000 + 0.25 + 2 = 2002.25.
  auto third = (*engine)->process(block(0.25f));
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->size(), 256u);
  EXPECT_EQ(third->front(), 2002.25f) << "the CPU ran the failed block from the GPU's state after two blocks";
  EXPECT_EQ(third->back(), 2002.25f);
  EXPECT_EQ((*engine)->device(), ComputeDevice::cpu());
  EXPECT_TRUE(capture.sink().contains(Level::Warn,
                                      "Standard engine: GPU (DirectML adapter 0) failed (device removed); continuing on "
                                      "the CPU with the model state preserved"));
  ASSERT_EQ(fake.created.size(), 2u);
  EXPECT_EQ(fake.created[1].path, kCpuModel.string());
  EXPECT_EQ(fake.created[1].provider, 0);
  // The fall-back session is opened on the CPU model and not verbose.
  EXPECT_EQ(fake.created[1].verbose, 0);
  EXPECT_EQ(fake.live, 1) << "the GPU session is destroyed";

  // The CPU session's count is now 3, so 2000 + 0 + 3 = 2003.
  EXPECT_EQ((*engine)->process(block(0.0f))->front(), 2003.0f);
  // The open CPU session follows its script, so every later block fails.
  fake.cpu.fail_after = 0;
  auto failed = (*engine)->process(block(0.0f));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "FastEnhancer processing failed: device lost");
  // A CPU failure is returned as is; no further session is opened.
  EXPECT_EQ(fake.created.size(), 2u) << "no second fall-back";
}

TEST(StandardEngine, FallBackThatCannotOpenTheCpuStaysOnTheGpu) {
  auto& fake = fake_fe::reset();
  fake.gpu.fail_after = 0;
  fake.cpu.create_error = "out of memory";
  // The GPU fails its first block and the CPU cannot open, so the block fails with the CPU error
  // and the engine keeps its GPU session.
  auto engine = build(DeviceChoice::Gpu);
  ASSERT_TRUE(engine);
  auto out = (*engine)->process(block(0.5f));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "FastEnhancer failed to initialize on CPU: out of memory");
  EXPECT_EQ((*engine)->device(), ComputeDevice::gpu(0));

  // Once the CPU can be opened, the next failing block moves over.
  fake.cpu.create_error.clear();
  // The GPU still fails (fail_after 0), so this block tries the CPU again and now moves over.
  auto next = (*engine)->process(block(0.5f));
  ASSERT_TRUE(next);
  EXPECT_EQ((*engine)->device(), ComputeDevice::cpu());
}

TEST(StandardEngine, StateSizeMismatchFailsTheBlockAndKeepsTheGpu) {
  auto& fake = fake_fe::reset();
  fake.gpu.fail_after = 1;
  fake.gpu.state_size = 5;
  fake.cpu.state_size = 3;
  auto engine = build(DeviceChoice::Gpu);
  ASSERT_TRUE(engine);
  // The first block succeeds on the GPU; the second fails, and the new CPU session cannot take 5
  // floats into its 3.
  ASSERT_TRUE((*engine)->process(block(0.5f)));
  auto out = (*engine)->process(block(0.5f));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "state layout mismatch between sessions: 5 floats on the GPU (DirectML adapter 0), 3 on the CPU");
  EXPECT_EQ((*engine)->device(), ComputeDevice::gpu(0));
  // The GPU session alone remains live.
  EXPECT_EQ(fake.live, 1) << "the CPU session that could not take the state is destroyed";
  EXPECT_EQ(fake.created.size(), 2u);

  // Later failing blocks fail at once, without opening another CPU session.
  for (int i = 0; i < 3; ++i) {
    auto later = (*engine)->process(block(0.5f));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(), "FastEnhancer processing failed: device lost");
  }
  // The failed move is remembered, so later GPU failures are returned directly instead of opening
  // a CPU session each time.
  EXPECT_EQ(fake.created.size(), 2u) << "one CPU session tried, not one per block";
  EXPECT_EQ((*engine)->device(), ComputeDevice::gpu(0));
}

TEST(StandardEngine, AutoFollowsTheCalibrationAndLogsItsSummary) {
  struct Case {
    double cpu_cost_ms;
    ComputeDevice device;
    const char* summary_end;
  } cases[] = {
      {1.0, ComputeDevice::cpu(), "GPU: not measured; chose CPU because the CPU holds the latency margin (p99 1.00 ms)"},
      {6.0, ComputeDevice::gpu(0),
       "chose GPU (DirectML adapter 0) because the CPU misses the latency margin (p99 6.00 ms) and the GPU holds it"},
  };
  for (const auto& c : cases) {
    auto& fake = fake_fe::reset();
    // The lambda ignores the block index, so every calibration block on the CPU costs the same
    // fake time; the GPU keeps its default 1 ms.
    fake.cpu.cost_ms = [cost = c.cpu_cost_ms](int) { return cost; };
    qm_core::log::ScopedCapture capture;
    // Auto with a GPU model: at 1 ms the CPU is chosen without measuring the GPU, and at 6 ms the
    // GPU is measured and chosen.
    auto engine = build(DeviceChoice::Auto, kGpuModel);
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->device(), c.device);
    auto lines = capture.sink().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].target, "qm_engine::standard");
    // The first log line is the calibration summary, checked by its fixed start and its
    // case-specific end.
    EXPECT_EQ(lines[0].message.rfind("Standard engine calibration: CPU: median ", 0), 0u) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with(c.summary_end)) << lines[0].message;
    // Each calibration session is destroyed; only the engine's own session stays live.
    EXPECT_EQ(fake.live, 1) << "calibration sessions are closed; only the engine's stays";
    // The engine's session is opened on the model that belongs to the chosen device.
    EXPECT_EQ(fake.created.back().path, (c.device.is_cpu() ? kCpuModel : kGpuModel).string());
  }
}

}  // namespace
}  // namespace qm_engine
