// The layers built on the int8 kernels, per frame call at the network's shapes, on every tier this
// processor runs: a Winograd convolution (encoder form), a concatenation convolution, the pointwise
// convolution 72 -> 96, and the two linear layers of a block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/linear_layer.hpp"
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/pointwise.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/state.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"
#include "qm-engine/high_quality/winograd.hpp"

namespace qm_engine::native {
namespace {

// Owns the buffers a layer record points into: the records keep raw pointers, so a Weights must
// outlive its layer and the timed loop. tiles is sized by tile_bytes(rows, cols), and scales, bias
// and row_sums hold one value per row.
struct Weights {
  std::vector<std::int8_t> tiles;
  std::vector<float> scales, bias;
  std::vector<std::int32_t> row_sums;
  Weights(std::int32_t rows, std::int32_t cols)
      : tiles(tile_bytes(rows, cols)), scales(rows, 1e-3f), bias(rows, 0.1f), row_sums(rows, 0) {
    std::uint32_t x = 99;
    // A fixed-seed multiply-add recurrence gives every run the same weights. The top byte (0..255)
    // is taken mod 255 and then 127 is subtracted, so codes stay in -127..127. For example, a top
    // byte of 254 gives 127 and 255 gives -127.
    for (auto& b : tiles) b = static_cast<std::int8_t>(((x = x * 1103515245u + 12345u) >> 24) % 255 - 127);
  }
};

// A kernel-1 convolution record over the weights.
ConvLayer pointwise_layer(const Weights& w, std::int32_t in, std::int32_t out) {
  // kernel = 1 marks the record as pointwise. The record borrows w's arrays instead of copying
  // them.
  ConvLayer layer;
  layer.bias = w.bias.data();
  layer.in = in;
  layer.out = out;
  layer.kernel = 1;
  layer.weights = w.tiles.data();
  layer.weight_scales = w.scales.data();
  layer.row_sums = w.row_sums.data();
  return layer;
}

// Builds a fixed input with values (i * 37 % 101 - 50) * 0.02, which lie in -1.0..1.0. For
// example, i = 1 gives -13 * 0.02 = -0.26.
std::vector<float> signal(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) * 0.02f;
  return v;
}

// Lets unique_ptr hand the state block back through free_state_block on every return path.
struct StateDeleter {
  void operator()(FeMediumState* s) const { free_state_block(s); }
};

// Forces the tier only for the duration of the body, then resets it, so one benchmark's tier does
// not carry into the next.
void with_tier(benchmark::State& state, std::int32_t tier, auto body) {
  force_tier(tier);
  body(state);
  reset_tier();
}

void winograd(benchmark::State& state) {
  std::unique_ptr<FeMediumState, StateDeleter> s(alloc_state_block());
  bind_winograd_scratch(*s);
  Weights u(96, 96);
  ConvLayer layer;
  layer.bias = u.bias.data();
  layer.in = layer.out = 96;
  layer.kernel = 3;
  // All four Winograd weight matrices and their scales alias the same tile buffer and scale array.
  for (int m = 0; m < 4; ++m) layer.winograd_weights[m] = u.tiles.data(), layer.winograd_scales[m] = u.scales.data();
  // The input holds 128 positions of 96 channels, matching the 128 passed to the kernel.
  const auto x = signal(128 * 96);
  for (auto _ : state) winograd_conv3_skip(layer, x.data(), s->act_b, s->skip1, 128);
  // Clears the scratch binding made by bind_winograd_scratch while s still exists, because s is
  // released only at the closing brace.
  WINOGRAD_SCRATCH = {};
}

void concat(benchmark::State& state) {
  std::unique_ptr<FeMediumState, StateDeleter> s(alloc_state_block());
  const Weights w(96, 192);
  // in = 192 covers the two 96-channel inputs together: x and s->skip2.
  const ConvLayer layer = pointwise_layer(w, 192, 96);
  const auto x = signal(128 * 96);
  for (auto _ : state) concat_pointwise_conv(layer, x.data(), s->skip2, s->act_b, 128, s->scratch1);
}

void pointwise(benchmark::State& state) {
  std::unique_ptr<FeMediumState, StateDeleter> s(alloc_state_block());
  const Weights w(96, 72);
  const ConvLayer layer = pointwise_layer(w, 72, 96);
  // The input is 72 channels at 128 positions, producing 96 channels into s->act_a.
  const auto x = signal(72 * 128);
  for (auto _ : state) pointwise_conv(layer, x.data(), s->act_a, 128, s->scratch1);
}

void linear(benchmark::State& state, bool project) {
  std::unique_ptr<FeMediumState, StateDeleter> s(alloc_state_block());
  // The projection has 216 output rows, three times the 72 of the residual form.
  const std::int32_t rows = project ? 216 : 72;
  Weights w(rows, 72);
  // The projection form is built with a null bias. The residual form uses w's bias.
  const LinearLayer layer{
      project ? nullptr : w.bias.data(), w.tiles.data(), w.scales.data(), w.row_sums.data(), 72, rows};
  const auto x = signal(72 * 72);
  // The projection writes both its int8 and float results into the state's attention scratch.
  auto& a = s->attention_scratch.attention;
  for (auto _ : state) {
    if (project)
      linear_project(72, rows, 72, x.data(), layer, a.qkv_s8, rows, a.qkv_f32, rows, s->scratch1);
    else
      linear_residual(72, rows, 72, x.data(), layer, s->act_a, rows, s->scratch1);
  }
}

// Probes the processor once. For each tier whose needs bit is present, it registers five
// benchmarks named layer/<tier>/<shape>. Tiers the processor lacks are skipped, not reported.
int register_layers() {
  const std::uint32_t bits = probe_cpu_features();
  const struct {
    const char* name;
    std::int32_t code;
    std::uint32_t needs;
  } tiers[] = {{"avx2", kTierAvx2, kFeatureAvx2Tier},
               {"avxvnni", kTierAvxVnni, kFeatureAvxVnniTier},
               {"avx512vnni", kTierAvx512Vnni, kFeatureAvx512Tier}};
  for (const auto& t : tiers) {
    if (!(bits & t.needs)) continue;
    // The code is copied into a local so that each lambda captures it by value.
    const std::int32_t code = t.code;
    const std::string tier = t.name;
    benchmark::RegisterBenchmark(("layer/" + tier + "/winograd_conv3_skip_128x96").c_str(),
                                 [code](benchmark::State& st) { with_tier(st, code, winograd); });
    benchmark::RegisterBenchmark(("layer/" + tier + "/concat_pointwise_conv_128x192x96").c_str(),
                                 [code](benchmark::State& st) { with_tier(st, code, concat); });
    benchmark::RegisterBenchmark(("layer/" + tier + "/pointwise_conv_72x96").c_str(),
                                 [code](benchmark::State& st) { with_tier(st, code, pointwise); });
    // linear takes an extra flag, so it is wrapped in a lambda with the body signature that
    // with_tier calls.
    benchmark::RegisterBenchmark(("layer/" + tier + "/linear_residual_72x72").c_str(), [code](benchmark::State& st) {
      with_tier(st, code, [](benchmark::State& s) { linear(s, false); });
    });
    benchmark::RegisterBenchmark(("layer/" + tier + "/linear_project_72x216").c_str(), [code](benchmark::State& st) {
      with_tier(st, code, [](benchmark::State& s) { linear(s, true); });
    });
  }
  return 0;
}

// The namespace-scope initialiser runs register_layers during static initialisation, so the
// benchmarks exist before the benchmark runner lists them.
const int registered = register_layers();

}  // namespace
}  // namespace qm_engine::native
