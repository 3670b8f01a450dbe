// The low-power engine per 128-sample hop against ONNX Runtime running the published two-stage pair on
// the same input (single thread each).
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qm-core/file_bytes.hpp"
#include "qm-engine/low_power/low_power_engine.hpp"
#include "qm-engine/low_power/reference/ort_dtln.hpp"
#include "qm-engine/low_power/testing/dtln_comparison.hpp"
#include "qm-engine/low_power/testing/dtln_fixtures.hpp"
#include "qm-core/wav/testing/recordings.hpp"

namespace qm_engine {
namespace {

const std::string kModels = std::string(QM_SHARED_DIR) + "/models/dtln";

// Keeps only whole 512-sample blocks, e.g. 40,000 samples become 39,936. Since this is also a
// multiple of 128, every hop below is a full one.
std::vector<float> input_signal() {
  auto wav = qm_wav::read_audio(qm_wav::testing::shared_recording("p232_013_noisy.wav"));
  if (wav && wav->samples.size() >= 16000) {
    wav->samples.resize(wav->samples.size() / 512 * 512);
    return wav->samples;
  }
  // Recordings shorter than 16,000 samples, or unreadable ones, give 32 blocks of noise. The noise
  // is seeded, so every run sees the same input.
  std::vector<float> noise(32 * 512);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  for (float& v : noise) v = dist(rng);
  return noise;
}

DtlnWeights weights() {
  if (auto bytes = qm_core::read_file_bytes(testing::kConvertedDtln))
    if (auto w = read_dtln_weights(*bytes)) return std::move(*w);
  // Used when the converted file is absent or fails to parse, so the engine bench still runs
  // without it. It is seeded, so its weights repeat across runs.
  return testing::random_weights(1);
}

void BM_DtlnEnginePerHop(benchmark::State& state) {
  auto engine = LowPowerEngine::create(weights());
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const auto input = input_signal();
  std::size_t at = 0;
  for (auto _ : state) {
    auto out = (*engine)->process(std::span(input).subspan(at, 128));
    benchmark::DoNotOptimize(out);
    // Wraps to the start; with a length that is a multiple of 128, at + 128 never passes the end.
    at = (at + 128) % input.size();
  }
  // Records which matrix-vector tier the run used, so results from different machines can be told
  // apart.
  state.SetLabel(fmt::format("matvec {}", matvec_tier() == MatvecTier::Avx2 ? "avx2" : "portable"));
}
BENCHMARK(BM_DtlnEnginePerHop)->Unit(benchmark::kMicrosecond);

void BM_DtlnOnnxRuntimePerHop(benchmark::State& state) {
  // The reference needs both the runtime library and the first stage model. Without them the
  // benchmark reports an error instead of failing.
  if (!std::filesystem::exists(testing::kOrtLibrary) || !std::filesystem::exists(kModels + "/model_1.onnx")) {
    state.SkipWithError("ONNX Runtime or the DTLN ONNX stages are missing");
    return;
  }
  auto reference = qm_engine::reference::OrtDtln::open(kModels + "/model_1.onnx", kModels + "/model_2.onnx");
  if (!reference) {
    state.SkipWithError(reference.error().c_str());
    return;
  }
  const auto input = input_signal();
  std::size_t at = 0;
  for (auto _ : state) {
    auto out = (*reference)->process(std::span(input).subspan(at, 128));
    benchmark::DoNotOptimize(out);
    // Walks the same hops as the engine benchmark, so both process identical 128-sample spans.
    at = (at + 128) % input.size();
  }
}
BENCHMARK(BM_DtlnOnnxRuntimePerHop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm_engine
