// Cost of one 10 ms chunk (the Time column) through the pipeline: pass-through, and around an identity 16 kHz engine
// (the standard engine's rates and block, so resampling, high-pass, gate and meter are all in).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "qm-core/pipeline.hpp"

namespace {

class IdentityEngine final : public qm_core::Engine {
 public:
  qm_core::EngineInfo info() const override { return {16000, 256, 256}; }
  std::expected<std::vector<float>, qm_core::EngineError> process(std::span<const float> in) override {
    return std::vector<float>(in.begin(), in.end());
  }
};

std::vector<float> noise_chunks(std::size_t chunks) {
  std::vector<float> x(480 * chunks);
  std::uint32_t s = 12345;
  for (float& v : x) {
    s = s * 1664525u + 1013904223u;
    v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.2f;
  }
  return x;
}

void run(benchmark::State& state, std::unique_ptr<qm_core::Engine> engine) {
  qm_core::Pipeline pipeline(std::move(engine), 48000, 48000);
  const auto audio = noise_chunks(100);
  std::size_t at = 0;
  for (auto _ : state) {
    auto out = pipeline.process(std::span(audio).subspan(at, 480));
    benchmark::DoNotOptimize(out.data());
    at = (at + 480) % audio.size();
  }
}

void BM_PipelinePassThrough(benchmark::State& state) { run(state, nullptr); }
void BM_PipelineIdentity16k(benchmark::State& state) { run(state, std::make_unique<IdentityEngine>()); }

}  // namespace

BENCHMARK(BM_PipelinePassThrough);
BENCHMARK(BM_PipelineIdentity16k);
