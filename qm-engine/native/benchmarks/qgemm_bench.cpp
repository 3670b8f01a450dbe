// The int8 matrix kernels at the network's shapes on every tier this processor runs, with the
// multiply-accumulate rate each reaches ("MAC/s"), and this core's peak for comparison: a loop of
// independent vpdpbusd instructions (256 and 512 bits), which only the dot-product tiers have.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qm-engine/native/cpu_probe.hpp"
#include "qm-engine/native/qgemm.hpp"
#include "qm-engine/native/qgemm_fused.hpp"
#include "qm-engine/native/simd_tier.hpp"
#include "qm-engine/native/target.hpp"
#include "qm-engine/native/tile_layout.hpp"

namespace qm_engine::native {
namespace {

// One kernel tier: its name, the code used to look up its fused kernels, the feature bits it needs
// and its i32 and f32 entry points.
struct Tier {
  const char* name;
  std::int32_t code;
  std::uint32_t needs;
  QgemmI32Fn i32;
  QgemmF32Fn f32;
};

const Tier kTiers[] = {
    {"avx2", kTierAvx2, kFeatureAvx2Tier, qgemm_i32_avx2, qgemm_f32_avx2},
    {"avxvnni", kTierAvxVnni, kFeatureAvxVnniTier, qgemm_i32_avxvnni, qgemm_f32_avxvnni},
    {"avx512vnni", kTierAvx512Vnni, kFeatureAvx512Tier, qgemm_i32_avx512vnni, qgemm_f32_avx512vnni},
};

struct Operands {
  std::vector<std::int8_t> act, act_copy, W;
  std::vector<float> scale, offset, out;
  std::vector<std::int32_t> C;
  // Activations are cols by K and outputs cols by N; the weights take tile_bytes(N, K), and each
  // of the N outputs has a scale of 1e-3 and an offset of 0.5.
  Operands(std::int32_t cols, std::int32_t N, std::int32_t K)
      : act(static_cast<std::size_t>(cols) * K),
        act_copy(act.size()),
        W(tile_bytes(N, K)),
        scale(N, 1e-3f),
        offset(N, 0.5f),
        out(static_cast<std::size_t>(cols) * N),
        C(out.size()) {
    // A fixed-seed linear congruential generator makes every run use the same bytes. Activations
    // take the top byte with its low bit set, so they are odd and never zero; weights fold the top
    // byte into -127..127.
    std::uint32_t x = 12345;
    for (auto& b : act) b = static_cast<std::int8_t>((x = x * 1103515245u + 12345u) >> 24) | 1;
    for (auto& b : W) b = static_cast<std::int8_t>(((x = x * 1103515245u + 12345u) >> 24) % 255 - 127);
  }
  // The dot-product members consume the activations; every iteration starts from the same bytes.
  std::int8_t* fresh_act() {
    // This copy sits inside the timed loop, so its cost is counted in the reported rate.
    std::memcpy(act_copy.data(), act.data(), act.size());
    return act_copy.data();
  }
};

void set_rate(benchmark::State& state, std::int64_t cols, std::int64_t N, std::int64_t K) {
  // Each iteration counts cols*N*K multiply-accumulates, and the counter turns that total into a
  // per-second rate using decimal prefixes; for example, freq_down counts 96*72*128 = 884736 per
  // call.
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(cols * N * K), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void run_f32(benchmark::State& state, const Tier& tier, std::int32_t cols, std::int32_t N, std::int32_t K,
             std::int32_t silu) {
  Operands op(cols, N, K);
  for (auto _ : state) {
    // The last two arguments are the output row stride N and the silu flag from the shape.
    tier.f32(cols, N, K, op.fresh_act(), op.W.data(), op.scale.data(), op.offset.data(), op.out.data(), N, silu);
    benchmark::DoNotOptimize(op.out.data());
  }
  set_rate(state, cols, N, K);
}

void run_i32(benchmark::State& state, const Tier& tier, std::int32_t M, std::int32_t N, std::int32_t K) {
  Operands op(M, N, K);
  for (auto _ : state) {
    tier.i32(M, N, K, op.fresh_act(), op.W.data(), op.C.data(), N);
    benchmark::DoNotOptimize(op.C.data());
  }
  set_rate(state, M, N, K);
}

void run_fused(benchmark::State& state, const Tier& tier, std::int32_t M, std::int32_t N, std::int32_t K, bool absmax) {
  Operands op(M, N, K);
  float largest = 0.0f;
  for (auto _ : state) {
    // The fused kernels are found by tier code; only the absmax form also receives a pointer to a
    // float result.
    if (absmax)
      qgemm_f32_absmax_for(tier.code)(M, N, K, op.fresh_act(), op.W.data(), op.scale.data(), op.offset.data(),
                                      op.out.data(), N, &largest);
    else
      qgemm_f32_add_for(tier.code)(M, N, K, op.fresh_act(), op.W.data(), op.scale.data(), op.offset.data(),
                                   op.out.data(), N);
    benchmark::DoNotOptimize(op.out.data());
  }
  set_rate(state, M, N, K);
}

// Independent accumulators so the loop is limited by throughput, not latency.
template <int Bits>
QM_TARGET_AVX512 std::int64_t dpbusd_loop(std::int64_t rounds) {
  // Twelve accumulators are kept independent, so no instruction waits on the one before it.
  if constexpr (Bits == 512) {
    __m512i acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_epi32(i);
    __m512i u = _mm512_set1_epi8(3), s = _mm512_set1_epi8(-2);
    // The empty asm makes u and s opaque values, so the compiler cannot precompute the dot
    // products.
    asm volatile("" : "+v"(u), "+v"(s));  // opaque operands: nothing to fold
    for (std::int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
      for (int i = 0; i < 12; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], u, s);
      // After each round, marks all twelve accumulators as read and changed, so the loop cannot be
      // collapsed or hoisted.
      asm volatile(""
                   : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]), "+v"(acc[4]), "+v"(acc[5]), "+v"(acc[6]),
                     "+v"(acc[7]), "+v"(acc[8]), "+v"(acc[9]), "+v"(acc[10]), "+v"(acc[11]));
    }
    __m512i sum = acc[0];
    for (int i = 1; i < 12; ++i) sum = _mm512_add_epi32(sum, acc[i]);
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, sum);
    // Returns one lane of the sum so the accumulated work has a use.
    return lanes[0];
  } else {
    __m256i acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_epi32(i);
    __m256i u = _mm256_set1_epi8(3), s = _mm256_set1_epi8(-2);
    asm volatile("" : "+v"(u), "+v"(s));
    for (std::int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
      for (int i = 0; i < 12; ++i) acc[i] = _mm256_dpbusd_epi32(acc[i], u, s);
      asm volatile(""
                   : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]), "+v"(acc[4]), "+v"(acc[5]), "+v"(acc[6]),
                     "+v"(acc[7]), "+v"(acc[8]), "+v"(acc[9]), "+v"(acc[10]), "+v"(acc[11]));
    }
    __m256i sum = acc[0];
    for (int i = 1; i < 12; ++i) sum = _mm256_add_epi32(sum, acc[i]);
    // The 256-bit path returns lane 0 for the same reason.
    return _mm256_extract_epi32(sum, 0);
  }
}

template <int Bits>
void peak(benchmark::State& state) {
  constexpr std::int64_t kRounds = 4096;
  for (auto _ : state) benchmark::DoNotOptimize(dpbusd_loop<Bits>(kRounds));
  // Each vpdpbusd does four byte products per 32-bit lane, which is Bits/8 per instruction; at 512
  // bits an iteration counts 4096*12*64 = 3145728 multiply-accumulates.
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(kRounds * 12 * Bits / 8), benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1000);
}

int register_all() {
  const std::uint32_t bits = probe_cpu_features();
  for (const Tier& tier : kTiers) {
    // A tier is registered when the probed bits share at least one bit with its needs.
    if (!(bits & tier.needs)) continue;
    const std::string t = tier.name;
    struct F32Shape {
      const char* layer;
      std::int32_t a, N, K, silu;
    };
    // Field a is passed as the column count cols; the last field is the silu flag.
    for (const F32Shape& s : {F32Shape{"freq_down", 96, 72, 128, 0}, F32Shape{"pointwise_96_72", 72, 72, 96, 0},
                              F32Shape{"freq_up", 72, 128, 72, 0}, F32Shape{"pointwise_72_96", 128, 96, 72, 0},
                              F32Shape{"concat_192_96", 128, 96, 192, 1}})
      benchmark::RegisterBenchmark(("qgemm_f32/" + t + "/" + s.layer).c_str(),
                                   [tier, s](benchmark::State& st) { run_f32(st, tier, s.a, s.N, s.K, s.silu); });
    benchmark::RegisterBenchmark(("qgemm_i32/" + t + "/winograd_64x96x96").c_str(),
                                 [tier](benchmark::State& st) { run_i32(st, tier, 64, 96, 96); });
    benchmark::RegisterBenchmark(("qgemm_i32/" + t + "/attention_pv_72x24x72").c_str(),
                                 [tier](benchmark::State& st) { run_i32(st, tier, 72, 24, 72); });
    benchmark::RegisterBenchmark(("qgemm_f32_add/" + t + "/linear_72x72x72").c_str(),
                                 [tier](benchmark::State& st) { run_fused(st, tier, 72, 72, 72, false); });
    benchmark::RegisterBenchmark(("qgemm_f32_absmax/" + t + "/qkv_72x216x72").c_str(),
                                 [tier](benchmark::State& st) { run_fused(st, tier, 72, 216, 72, true); });
  }
  // Both peak loops are compiled for the AVX-512 target, so they are registered only when that
  // tier's bit is present.
  if (bits & kFeatureAvx512Tier) {
    benchmark::RegisterBenchmark("peak/vpdpbusd_ymm", peak<256>);
    benchmark::RegisterBenchmark("peak/vpdpbusd_zmm", peak<512>);
  }
  return 0;
}

// Calling register_all in a static initialiser registers the benchmarks once, when the program
// starts.
const int registered = register_all();

}  // namespace
}  // namespace qm_engine::native
