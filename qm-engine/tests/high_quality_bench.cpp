// The high-quality engine's adapter: one 1280-sample block (four network frames) per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fe_blob.hpp"
#include "qm-engine/high_quality.hpp"

namespace {

void BM_HighQualityProcess1280(benchmark::State& state) {
  // Skips with an error on processors that lack the instruction sets the engine needs.
  if (!qm_engine::require_avx2_fma_f16c()) {
    state.SkipWithError("no AVX2, FMA and F16C");
    return;
  }
  // The random blob goes to a temporary file only so create can load it. The file is removed right
  // after, before any timing starts.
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
  std::vector<float> block(1280);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) {
    auto out = (*engine)->process(block);
    benchmark::DoNotOptimize(out);
  }
  // Each iteration handles one 1280-sample block, counted as four network frames. The inverted
  // rate below turns iterations per second into time per block.
  state.SetItemsProcessed(state.iterations() * 4);  // network frames
  state.counters["ms_per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HighQualityProcess1280)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
