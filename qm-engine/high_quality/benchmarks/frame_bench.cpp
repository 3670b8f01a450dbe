// Speed of the whole network: run_frame on each tier this processor can run (46.6 M int8
// multiply-adds per frame), and each block stage on its own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-engine/high_quality/attention.hpp"
#include "qm-engine/high_quality/fe_medium.hpp"
#include "qm-engine/high_quality/frame.hpp"
#include "qm-engine/high_quality/gru.hpp"

namespace qm_engine::native {
namespace {

using testing_support::can_run;

// The model and a state for one benchmark, on a forced tier.
struct Bench {
  // Each benchmark builds its own random-weight blob and loads it into its own model.
  std::vector<std::uint8_t> blob = testing_support::make_fe_blob(testing_support::BlobVariant::Random);
  FeMediumModel model;
  FeMediumState* state = nullptr;
  bool ok = false;

  // The tier is forced before the state and weights are set up, so every kernel the benchmark
  // reaches belongs to the tier it names.
  Bench(benchmark::State& b, std::int32_t tier) {
    if (!can_run(tier)) {
      b.SkipWithError("tier not supported by this processor");
      return;
    }
    force_tier(tier);
    state = alloc_state();
    // Setup counts as ok only when a state was allocated and load_weights returned 0.
    ok = state && load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size())) == 0;
    if (!ok) b.SkipWithError("could not set up the network");
  }
  ~Bench() {
    free_weights(model);
    free_state_block(state);
    // reset_tier undoes force_tier, so later benchmarks start from the normal tier choice.
    reset_tier();
  }
};

// One block's 72 x 72 activation matrix.
std::vector<float> block_matrix() {
  // 72 × 72 = 5184 values, one block's activation matrix.
  std::vector<float> x(5184);
  for (int i = 0; i < 5184; ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
  return x;
}

// Registers fn once per tier.
#define QM_PER_TIER(fn)                                                        \
  BENCHMARK_CAPTURE(fn, avx2, kTierAvx2)->Unit(benchmark::kMicrosecond);       \
  BENCHMARK_CAPTURE(fn, avxvnni, kTierAvxVnni)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(fn, avx512vnni, kTierAvx512Vnni)->Unit(benchmark::kMicrosecond)

void run_frame_tier(benchmark::State& b, std::int32_t tier) {
  Bench bench(b, tier);
  if (!bench.ok) return;
  std::vector<float> in(kFrameSamples), out(kFrameSamples);
  int n = 0;
  for (auto _ : b) {
    // n keeps counting across iterations, so each frame continues one 0.1-amplitude sine instead
    // of repeating the same samples.
    for (int i = 0; i < kFrameSamples; ++i, ++n) in[i] = 0.1f * std::sin(0.031f * static_cast<float>(n));
    run_frame(*bench.state, bench.model, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // 46.6 M multiply-adds per frame times the iterations, taken as a rate, reports multiply-adds
  // per second.
  b.counters["int8_MAC/s"] = benchmark::Counter(46.6e6 * static_cast<double>(b.iterations()), benchmark::Counter::kIsRate);
}
QM_PER_TIER(run_frame_tier);

void gru_block(benchmark::State& b, std::int32_t tier) {
  Bench bench(b, tier);
  if (!bench.ok) return;
  const std::vector<float> x = block_matrix();
  std::vector<float> out(x.size());
  for (auto _ : b) {
    // This runs block 0's recurrent layer over 72 rows, with the state's hidden vector and
    // scratch.
    gru_forward(bench.model.blocks[0], x.data(), bench.state->gru_hidden[0], out.data(), 72, bench.state->scratch1);
    benchmark::DoNotOptimize(out.data());
  }
}
QM_PER_TIER(gru_block);

void attention_block(benchmark::State& b, std::int32_t tier) {
  Bench bench(b, tier);
  if (!bench.ok) return;
  std::vector<float> a = block_matrix();
  const GruAttentionBlock& block = bench.model.blocks[1];
  for (auto _ : b) {
    // Input and output are the same matrix, as attention_forward's header says the frame passes
    // them.
    attention_forward(block.qkv, block.out_proj, a.data(), a.data(), bench.state->attention_scratch.attention, 72,
                      bench.state->scratch1, bench.state->scratch2);
    for (float& v : a) v *= 0.5f;  // keep the residual sum bounded
    benchmark::DoNotOptimize(a.data());
  }
}
QM_PER_TIER(attention_block);

}  // namespace
}  // namespace qm_engine::native

BENCHMARK_MAIN();
