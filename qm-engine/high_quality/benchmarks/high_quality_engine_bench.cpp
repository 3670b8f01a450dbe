// The high-quality engine's adapter: one 1280-sample block (four network frames) per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <filesystem>
#include <fstream>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-engine/high_quality/high_quality_engine.hpp"
#include "qm-engine/standard/ort_api.hpp"

namespace {

void BM_HighQualityProcess1280(benchmark::State& state) {
  if (!qm_engine::require_avx2_fma_f16c()) {
    state.SkipWithError("no AVX2, FMA and F16C");
    return;
  }
  // create takes a path, so the random blob goes through a temporary file. The file is removed as
  // soon as create returns, whether or not it succeeded.
  const auto path = std::filesystem::temp_directory_path() / "qm_high_quality_bench.q8";
  const auto blob = qm_engine::native::testing_support::make_fe_blob(
      qm_engine::native::testing_support::BlobVariant::Random);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                              static_cast<std::streamsize>(blob.size()));
  auto engine = qm_engine::HighQualityEngine::create(path);
  std::filesystem::remove(path);
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  // 1280 samples are four network frames. The same block is processed on every iteration.
  std::vector<float> block(1280);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) {
    auto out = (*engine)->process(block);
    benchmark::DoNotOptimize(out);
  }
  // Items count network frames, four per processed block.
  state.SetItemsProcessed(state.iterations() * 4);  // network frames
  // The iteration count as an inverted rate reports the time per block rather than blocks per
  // second.
  state.counters["ms_per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HighQualityProcess1280)->Unit(benchmark::kMicrosecond);

// For comparison: ONNX Runtime (float, one thread) on the public FastEnhancer-M 16 kHz export, every
// input a tensor of zeros with dynamic dimensions taken as 1. Its published cost is 2.9 G MAC per
// second of audio, i.e. 29 M MAC per 160-sample hop; the counter assumes one run per hop.
void BM_OrtFastEnhancerM16kFloat(benchmark::State& state) {
  const std::string model = QM_SHARED_DIR "/models/reference/fastenhancer_m_16k.onnx";
  if (!std::filesystem::exists(model)) {
    state.SkipWithError("the FastEnhancer-M reference model is absent");
    return;
  }
  auto api_or = qm_engine::ort::process_runtime().api();
  if (!api_or) {
    state.SkipWithError(api_or.error().c_str());
    return;
  }
  const qm_engine::ort::Api& api = **api_or;
  // Any failing status marks the benchmark skipped with the runtime's text and returns false, so
  // the calls below stop at the first failure.
  auto ok = [&](OrtStatus* s) {
    auto r = api.check(s);
    if (!r) state.SkipWithError(r.error().c_str());
    return static_cast<bool>(r);
  };
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtAllocator* allocator = nullptr;
  // The || chain stops at the first failed step. The session runs with one intra-op and one
  // inter-op thread and full graph optimisation.
  if (!ok(api.CreateEnv(qm_engine::ort::kLoggingWarning, "bench", &env)) || !ok(api.CreateSessionOptions(&options)) ||
      !ok(api.SetIntraOpNumThreads(options, 1)) || !ok(api.SetInterOpNumThreads(options, 1)) ||
      !ok(api.SetSessionGraphOptimizationLevel(options, qm_engine::ort::kGraphOptimizationAll)) ||
      !ok(api.CreateSession(env, model.c_str(), options, &session)) ||
      !ok(api.CreateCpuMemoryInfo(qm_engine::ort::kArenaAllocator, qm_engine::ort::kMemTypeDefault, &memory)) ||
      !ok(api.GetAllocatorWithDefaultOptions(&allocator)))
    return;
  std::size_t inputs = 0, outputs = 0;
  if (!ok(api.SessionGetInputCount(session, &inputs)) || !ok(api.SessionGetOutputCount(session, &outputs))) return;
  std::vector<std::string> in_names, out_names;
  std::vector<std::vector<float>> buffers;
  std::vector<OrtValue*> values;
  std::string shapes;
  // Inputs and outputs share one loop: indices below inputs name inputs, the rest name outputs
  // from 0 up.
  for (std::size_t i = 0; i < inputs + outputs; ++i) {
    const bool input = i < inputs;
    const std::size_t index = input ? i : i - inputs;
    char* name = nullptr;
    if (!ok(input ? api.SessionGetInputName(session, index, allocator, &name)
                  : api.SessionGetOutputName(session, index, allocator, &name)))
      return;
    (input ? in_names : out_names).push_back(name);
    (void)api.check(api.AllocatorFree(allocator, name));
    // Outputs need only their names, because Run allocates their tensors.
    if (!input) continue;
    OrtTypeInfo* type = nullptr;
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    std::size_t rank = 0;
    if (!ok(api.SessionGetInputTypeInfo(session, index, &type)) || !ok(api.CastTypeInfoToTensorInfo(type, &tensor)) ||
        !ok(api.GetDimensionsCount(tensor, &rank)))
      return;
    std::vector<std::int64_t> dims(rank);
    if (!ok(api.GetDimensions(tensor, dims.data(), rank))) return;
    api.ReleaseTypeInfo(type);
    std::size_t count = 1;
    // Dynamic dimensions, reported as values below 1, become 1, and count is their product. For
    // example, dims {-1, 257, 2} become {1, 257, 2} with count 514.
    for (auto& d : dims) {
      if (d < 1) d = 1;
      count *= static_cast<std::size_t>(d);
    }
    // The label lists each input as name:shape, shapes joined by "x", separated by spaces.
    shapes += fmt::format("{}{}:{}", shapes.empty() ? "" : " ", in_names.back(), fmt::join(dims, "x"));
    buffers.emplace_back(count, 0.0f);
    OrtValue* v = nullptr;
    // Each tensor wraps its buffer without copying. Moving the inner vectors as buffers grows
    // keeps their data pointers, so the tensors stay valid until released.
    if (!ok(api.CreateTensorWithDataAsOrtValue(memory, buffers.back().data(), count * sizeof(float), dims.data(), rank,
                                               qm_engine::ort::kElementFloat, &v)))
      return;
    values.push_back(v);
  }
  std::vector<const char*> in_ptrs, out_ptrs;
  for (auto& n : in_names) in_ptrs.push_back(n.c_str());
  for (auto& n : out_names) out_ptrs.push_back(n.c_str());
  // Results start null so Run allocates each output. Each one is released and reset to null after
  // every run.
  std::vector<OrtValue*> results(outputs, nullptr);
  for (auto _ : state) {
    if (!ok(api.Run(session, nullptr, in_ptrs.data(), values.data(), values.size(), out_ptrs.data(), outputs,
                    results.data())))
      break;
    for (auto*& r : results) {
      api.ReleaseValue(r);
      r = nullptr;
    }
  }
  state.SetLabel(shapes);
  // 29 M multiply-adds per run, one run per 160-sample hop, taken as a rate.
  state.counters["float_MAC/s"] = benchmark::Counter(29e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  for (auto* v : values) api.ReleaseValue(v);
  api.ReleaseMemoryInfo(memory);
  api.ReleaseSession(session);
  api.ReleaseSessionOptions(options);
  api.ReleaseEnv(env);
}
BENCHMARK(BM_OrtFastEnhancerM16kFloat)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
