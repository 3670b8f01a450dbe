// One 256-sample hop of FastEnhancer-B through fe_process against a bare ONNX Runtime Run of the same
// model and inputs, and the real-time factor of the standard engine.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qm-engine/calibrate.hpp"
#include "qm-engine/fe_api.h"
#include "qm-engine/ort_api.hpp"
#include "qm-engine/standard.hpp"

namespace {

// QM_SHARED_DIR is joined to the literal at compile time. Every benchmark below skips when this
// file is absent.
const std::string kModel = QM_SHARED_DIR "/models/fastenhancer_b.onnx";

bool have_model(benchmark::State& state) {
  if (std::filesystem::exists(kModel)) return true;
  state.SkipWithError("the shared model fastenhancer_b.onnx is absent");
  return false;
}

void BM_FeProcessHop(benchmark::State& state) {
  if (!have_model(state)) return;
  // When creation fails, the reason is taken from fe_last_error.
  FastEnhancerSession* h = fe_create(kModel.c_str(), 0, 0, 0);
  if (h == nullptr) {
    state.SkipWithError(fe_last_error());
    return;
  }
  auto input = qm_engine::calibration_signal();
  std::vector<float> out(256);
  std::size_t offset = 0;
  for (auto _ : state) {
    fe_process(h, input.data() + offset, 256, out.data());
    // The 256-sample window wraps modulo size minus 255, so data() + offset always leaves room for
    // 256 samples. For a 1000-sample signal the modulus is 745, and offsets run 0, 256, 512, then
    // 768 % 745 = 23.
    offset = (offset + 256) % (input.size() - 255);
    benchmark::DoNotOptimize(out.data());
  }
  fe_destroy(h);
}
BENCHMARK(BM_FeProcessHop)->Unit(benchmark::kMicrosecond);

// The same model, options and inputs, with the tensors made once and only Run in the loop.
void BM_BareOrtRun(benchmark::State& state) {
  if (!have_model(state)) return;
  auto api_result = qm_engine::ort::process_runtime().api();
  if (!api_result) {
    state.SkipWithError(api_result.error().c_str());
    return;
  }
  const auto& api = **api_result;
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  // The && chain stops at the first call whose status fails the check, and the skip below follows.
  bool ok = api.check(api.CreateEnv(qm_engine::ort::kLoggingWarning, "bench", &env)) &&
            api.check(api.CreateSessionOptions(&options)) &&
            api.check(api.SetSessionExecutionMode(options, qm_engine::ort::kExecutionSequential)) &&
            api.check(api.SetSessionGraphOptimizationLevel(options, qm_engine::ort::kGraphOptimizationAll)) &&
            api.check(api.SetIntraOpNumThreads(options, 1)) && api.check(api.SetInterOpNumThreads(options, 1)) &&
            api.check(api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0")) &&
            api.check(api.CreateSession(env, kModel.c_str(), options, &session)) &&
            api.check(api.CreateCpuMemoryInfo(qm_engine::ort::kArenaAllocator, qm_engine::ort::kMemTypeDefault, &memory));
  if (!ok) {
    state.SkipWithError("could not open the model");
    return;
  }
  // wav_in [1,256], cache_in_0 [1,256], cache_in_1..3 [1,24,36], cache_in_4 [1,256]; outputs alike.
  const std::vector<std::vector<std::int64_t>> shapes = {{1, 256}, {1, 256}, {1, 24, 36}, {1, 24, 36}, {1, 24, 36}, {1, 256}};
  const char* in_names[] = {"wav_in", "cache_in_0", "cache_in_1", "cache_in_2", "cache_in_3", "cache_in_4"};
  const char* out_names[] = {"wav_out", "cache_out_0", "cache_out_1", "cache_out_2", "cache_out_3", "cache_out_4"};
  auto signal = qm_engine::calibration_signal();
  std::vector<std::vector<float>> in_data, out_data;
  std::vector<OrtValue*> inputs, outputs;
  for (const auto& shape : shapes) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    // Each input tensor is filled from the start of the calibration signal up to its element
    // count, either 256 or 24 × 36 = 864. The signal must therefore hold at least 864 samples.
    in_data.emplace_back(signal.begin(), signal.begin() + n);
    out_data.emplace_back(n);
    // The tensors point into the inner vectors' buffers. When an outer vector grows, its inner
    // vectors are moved, and a move keeps those buffers where they are.
    for (auto* side : {&in_data, &out_data}) {
      OrtValue* v = nullptr;
      (void)api.check(api.CreateTensorWithDataAsOrtValue(memory, side->back().data(), n * sizeof(float), shape.data(),
                                                         shape.size(), qm_engine::ort::kElementFloat, &v));
      (side == &in_data ? inputs : outputs).push_back(v);
    }
  }
  for (auto _ : state) {
    // Run writes into the preallocated output tensors, so the loop times inference without
    // building result values.
    auto status = api.Run(session, nullptr, in_names, inputs.data(), inputs.size(), out_names, outputs.size(),
                          outputs.data());
    // A non-null status means failure. It is handed to check before the loop stops.
    if (status != nullptr) {
      state.SkipWithError("Run failed");
      (void)api.check(status);
      break;
    }
    benchmark::DoNotOptimize(out_data[0].data());
  }
  // Values are released before the memory info, session and environment they were made with.
  for (auto* v : inputs) api.ReleaseValue(v);
  for (auto* v : outputs) api.ReleaseValue(v);
  api.ReleaseMemoryInfo(memory);
  api.ReleaseSession(session);
  api.ReleaseSessionOptions(options);
  api.ReleaseEnv(env);
}
BENCHMARK(BM_BareOrtRun)->Unit(benchmark::kMicrosecond);

// Real-time factor: the "rtf" counter is processing time over audio time.
void BM_StandardEngineRealTimeFactor(benchmark::State& state) {
  if (!have_model(state)) return;
  auto engine = qm_engine::StandardEngine::create(kModel, std::nullopt, qm_core::DeviceChoice::Cpu, false);
  if (!engine) {
    state.SkipWithError(engine.error().display().c_str());
    return;
  }
  auto signal = qm_engine::calibration_signal();
  double audio_seconds = 0;
  for (auto _ : state) {
    // Each iteration runs every whole 256-sample hop of the signal. A tail shorter than a hop is
    // dropped.
    for (std::size_t i = 0; i + 256 <= signal.size(); i += 256) {
      auto out = (*engine)->process(std::span<const float>(signal).subspan(i, 256));
      benchmark::DoNotOptimize(out);
    }
    // Audio time counts only the processed hops. For example, 40,000 samples give 156 hops, which
    // is 39,936 samples or 2.496 s at 16 kHz.
    audio_seconds += static_cast<double>(signal.size() / 256 * 256) / 16000.0;
  }
  // kIsRate divides the total audio seconds by elapsed time, and kInvert flips that into elapsed
  // time per audio second. Values below 1 therefore mean faster than real time.
  state.counters["rtf"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StandardEngineRealTimeFactor)->Unit(benchmark::kMillisecond);

}  // namespace
