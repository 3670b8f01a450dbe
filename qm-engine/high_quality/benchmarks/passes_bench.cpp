// The element-wise passes around the int8 kernels, one frame call each at the network's shapes, on
// every tier this processor runs: the activation quantisers, the concatenation layer's codes, the
// Winograd input and output passes, the attention softmax and the mask decoder.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qm-engine/high_quality/attention.hpp"
#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/half.hpp"
#include "qm-engine/high_quality/mask_decoder.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/winograd.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

namespace qm_engine::native {
namespace {

std::vector<float> wave(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * (1.0f + 0.001f * i);
  return v;
}

__attribute__((target("f16c"))) Half to_half(float x) { return static_cast<Half>(_cvtss_sh(x, 0)); }

std::vector<Half> wave_half(std::size_t n) {
  const std::vector<float> f = wave(n);
  std::vector<Half> h(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = to_half(f[i]);
  return h;
}

// quantize_activations of one block's 72 x 72 matrix (the linear layers' inputs).
void activations(benchmark::State& state) {
  const auto x = wave(72 * 72);
  std::vector<std::int8_t> q(x.size());
  for (auto _ : state) benchmark::DoNotOptimize(quantize_activations(x.data(), 72 * 72, q.data()));
}

// The codes of the QKV projection under known parameters (72 x 216).
void codes_with_params(benchmark::State& state) {
  const auto x = wave(72 * 216);
  std::vector<std::int8_t> q(x.size());
  for (auto _ : state) {
    quantize_with_params(x.data(), 72 * 216, q.data(), 0.01f, 128);
    benchmark::DoNotOptimize(q.data());
  }
}

// The transposing quantisers of the frequency linear layers and the pointwise convolutions.
void transposed(benchmark::State& state) {
  const auto x = wave(72 * 96);
  std::vector<std::int8_t> q(x.size());
  for (auto _ : state) benchmark::DoNotOptimize(quantize_transposed(x.data(), 72, 96, q.data()));
}

void transposed_fp16(benchmark::State& state) {
  const auto x = wave_half(128 * 96);
  std::vector<std::int8_t> q(x.size());
  for (auto _ : state) benchmark::DoNotOptimize(quantize_transposed_fp16(x.data(), 96, 128, q.data()));
}

// A concatenation layer's quantisation: both ranges, then the codes of both halves per position.
void concat_codes(benchmark::State& state) {
  const auto x = wave(128 * 96);
  const auto skip = wave_half(128 * 96);
  std::vector<std::int8_t> q(2 * x.size());
  for (auto _ : state) {
    float lo_x = 0, hi_x = 0, lo_s = 0, hi_s = 0;
    activation_range(x.data(), 128 * 96, &lo_x, &hi_x);
    activation_range_fp16(skip.data(), 128 * 96, &lo_s, &hi_s);
    const ActivationCoding c = coding_for_range(std::fmin(lo_x, lo_s), std::fmax(hi_x, hi_s));
    for (int m = 0; m < 128; ++m) {
      quantize_with_params(x.data() + m * 96, 96, q.data() + m * 192, c.params.scale, c.params.zero_point);
      store_codes_fp16(skip.data() + m * 96, 96, q.data() + m * 192 + 96, c);
    }
    benchmark::DoNotOptimize(q.data());
  }
}

// A Winograd convolution's input passes: the four ranges, then the four code matrices.
void winograd_input(benchmark::State& state) {
  const auto x = wave(128 * 96);
  std::vector<std::int8_t> q(4 * 64 * 96);
  std::int8_t* dst[4] = {q.data(), q.data() + 6144, q.data() + 2 * 6144, q.data() + 3 * 6144};
  for (auto _ : state) {
    std::array<float, 4> a = winograd_input_absmax(x.data(), 128, 96);
    for (float& v : a) v = 127.0f / v;
    winograd_input_quantize(x.data(), 128, 96, a, dst);
    benchmark::DoNotOptimize(q.data());
  }
}

// A Winograd convolution's output transform with SiLU and the half-precision copy.
void winograd_output(benchmark::State& state) {
  std::vector<std::int32_t> p(4 * 6144);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::int32_t>(i * 7919 % 20001) - 10000;
  std::vector<float> scale(96, 1e-4f), bias(96, 0.1f), out(128 * 96);
  std::vector<Half> skip(128 * 96);
  const WinogradOutput o{{p.data(), p.data() + 6144, p.data() + 2 * 6144, p.data() + 3 * 6144},
                         {scale.data(), scale.data(), scale.data(), scale.data()},
                         bias.data(), out.data(), skip.data(), 64, 96};
  for (auto _ : state) {
    chosen_kernels().passes.winograd_output(o);
    benchmark::DoNotOptimize(out.data());
  }
}

// One head's softmax over 72 x 72 scores.
void softmax(benchmark::State& state) {
  std::vector<std::int32_t> s(72 * 72);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int32_t>(i * 7919 % 4001) - 2000;
  std::vector<float> row(72);
  std::vector<std::int8_t> p(s.size());
  for (auto _ : state) {
    softmax_int8(s.data(), 72, 72, 0.002f, row.data(), p.data(), 127.0f);
    benchmark::DoNotOptimize(p.data());
  }
}

// The mask decoder over the decoder's 128 x 96 output.
void mask(benchmark::State& state) {
  const auto weights = wave(96 * 2 * 8);
  const float bias[2] = {0.25f, -0.5f};
  const MaskDecoderLayer layer{weights.data(), bias, 96, 2, 8, 4};
  const auto x = wave(128 * 96);
  std::vector<float> out(1024);
  for (auto _ : state) {
    mask_decode(layer, x.data(), out.data(), 128);
    benchmark::DoNotOptimize(out.data());
  }
}

int register_passes() {
  const std::uint32_t bits = probe_cpu_features();
  const struct {
    const char* name;
    std::int32_t code;
    std::uint32_t needs;
  } tiers[] = {{"avx2", kTierAvx2, kFeatureAvx2Tier}, {"avx512vnni", kTierAvx512Vnni, kFeatureAvx512Tier}};
  const struct {
    const char* name;
    void (*body)(benchmark::State&);
  } passes[] = {{"quantize_activations_72x72", activations},  {"codes_with_params_72x216", codes_with_params},
                {"quantize_transposed_72x96", transposed},    {"quantize_transposed_fp16_128x96", transposed_fp16},
                {"concat_codes_128x96x2", concat_codes},      {"winograd_input_128x96", winograd_input},
                {"winograd_output_128x96", winograd_output}, {"softmax_72x72", softmax},
                {"mask_decode_128x96", mask}};
  for (const auto& t : tiers) {
    if (!(bits & t.needs)) continue;
    for (const auto& p : passes) {
      const std::int32_t code = t.code;
      auto* body = p.body;
      benchmark::RegisterBenchmark(("passes/" + std::string(t.name) + "/" + p.name).c_str(),
                                   [code, body](benchmark::State& st) {
                                     force_tier(code);
                                     body(st);
                                     reset_tier();
                                   })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return 0;
}

const int registered = register_passes();

}  // namespace
}  // namespace qm_engine::native
