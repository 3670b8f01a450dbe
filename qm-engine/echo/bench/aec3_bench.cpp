// AEC3 through the shim, per 10 ms frame (480 samples at 48 kHz), with an echo to cancel.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "qm-engine/echo/aec3.hpp"

namespace qm_engine {
namespace {

void BM_Aec3PerFrame(benchmark::State& state) {
  Aec3Instance* h = aec3_create();
  if (h == nullptr) {
    state.SkipWithError("aec3_create gave null");
    return;
  }
  // The fixed seed makes every run process the same frames.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  std::vector<float> reference(100 * 480), mic(reference.size()), out(480);
  for (float& v : reference) v = dist(rng);
  // The mic holds the reference 1440 samples (30 ms) later at half level, plus a little noise, so
  // there is a real echo to cancel.
  for (std::size_t t = 1440; t < mic.size(); ++t) mic[t] = 0.5f * reference[t - 1440] + 0.1f * dist(rng);
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(aec3_process(h, reference.data() + at, mic.data() + at, out.data(), 480));
    // Cycles through the 100 prepared frames.
    at = (at + 480) % reference.size();
  }
  aec3_destroy(h);
}
BENCHMARK(BM_Aec3PerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm_engine
