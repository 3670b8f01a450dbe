// The int8 matrix kernels at the network's shapes on every tier this processor runs, with the
// multiply-accumulate rate each reaches ("MAC/s"), and this core's peak for comparison: a loop of
// independent vpdpbusd instructions (256 and 512 bits), which only the dot-product tiers have.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/qgemm.hpp"
#include "qm-engine/high_quality/tier_kernels.hpp"
#include "qm-engine/high_quality/qgemm_fused.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {
namespace {

// Pairs a tier's code and required feature bits with its direct int32 and float kernel entry
// points.
struct Tier {
  const char* name;
  std::int32_t code;
  std::uint32_t needs;
  QgemmI32Fn i32;
  QgemmF32Fn f32;
};

// register_all walks these three entries and skips any whose needs bit the processor lacks.
const Tier kTiers[] = {
    {"avx2", kTierAvx2, kFeatureAvx2Tier, qgemm_i32_avx2, qgemm_f32_avx2},
    {"avxvnni", kTierAvxVnni, kFeatureAvxVnniTier, qgemm_i32_avxvnni, qgemm_f32_avxvnni},
    {"avx512vnni", kTierAvx512Vnni, kFeatureAvx512Tier, qgemm_i32_avx512vnni, qgemm_f32_avx512vnni},
};

// Holds activations of cols x K bytes, weights tiled as N x K, per-row scale and offset, and
// outputs of cols x N in both float (out) and int32 (C).
struct Operands {
  std::vector<std::int8_t> act, act_copy, W;
  std::vector<float> scale, offset, out;
  std::vector<std::int32_t> C;
  Operands(std::int32_t cols, std::int32_t N, std::int32_t K)
      : act(static_cast<std::size_t>(cols) * K),
        act_copy(act.size()),
        W(tile_bytes(N, K)),
        scale(N, 1e-3f),
        offset(N, 0.5f),
        out(static_cast<std::size_t>(cols) * N),
        C(out.size()) {
    std::uint32_t x = 12345;
    // OR-ing with 1 makes every activation byte odd, so none is zero.
    for (auto& b : act) b = static_cast<std::int8_t>((x = x * 1103515245u + 12345u) >> 24) | 1;
    // The weights continue the same recurrence state, so they differ from the activations. Their
    // range is -127..127.
    for (auto& b : W) b = static_cast<std::int8_t>(((x = x * 1103515245u + 12345u) >> 24) % 255 - 127);
  }
  // The dot-product members consume the activations; every iteration starts from the same bytes.
  std::int8_t* fresh_act() {
    // This copy runs inside the timed loop, so every measured call includes a memcpy of cols * K
    // bytes.
    std::memcpy(act_copy.data(), act.data(), act.size());
    return act_copy.data();
  }
};

// Reports multiply-accumulates per second. The per-call count is multiplied by the iteration count
// and divided by elapsed time, using base 1000. For example, freq_down counts 96 * 72 * 128 =
// 884736 MACs per call.
void set_rate(benchmark::State& state, std::int64_t cols, std::int64_t N, std::int64_t K) {
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(cols * N * K), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void run_f32(benchmark::State& state, const Tier& tier, std::int32_t cols, std::int32_t N, std::int32_t K,
             std::int32_t silu) {
  Operands op(cols, N, K);
  for (auto _ : state) {
    // Output rows have a stride of N. silu is forwarded to the kernel unchanged.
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

// Looks up the tier's kernel table on every iteration. The absmax variant also writes into
// largest, whose value is never read here.
void run_fused(benchmark::State& state, const Tier& tier, std::int32_t M, std::int32_t N, std::int32_t K, bool absmax) {
  Operands op(M, N, K);
  float largest = 0.0f;
  for (auto _ : state) {
    if (absmax)
      kernels_for_tier(tier.code)->qgemm_f32_absmax(M, N, K, op.fresh_act(), op.W.data(), op.scale.data(), op.offset.data(),
                                      op.out.data(), N, &largest);
    else
      kernels_for_tier(tier.code)->qgemm_f32_add(M, N, K, op.fresh_act(), op.W.data(), op.scale.data(), op.offset.data(),
                                   op.out.data(), N);
    benchmark::DoNotOptimize(op.out.data());
  }
  set_rate(state, M, N, K);
}

// 16 independent accumulators in fixed registers, so the loop is limited by the instruction's
// throughput, not by its latency or by the compiler's register choice. The operand values do not
// matter to an integer dot product's speed.
#define QM_PEAK_STEP(reg, acc) "vpdpbusd %%" reg "30, %%" reg "31, %%" reg #acc "\n\t"
// One round is 16 vpdpbusd instructions, each reading registers 30 and 31 and accumulating into
// registers 0 to 15.
#define QM_PEAK_ROUND(reg)                                                                                       \
  QM_PEAK_STEP(reg, 0)                                                                                           \
  QM_PEAK_STEP(reg, 1)                                                                                           \
  QM_PEAK_STEP(reg, 2) QM_PEAK_STEP(reg, 3) QM_PEAK_STEP(reg, 4) QM_PEAK_STEP(reg, 5) QM_PEAK_STEP(reg, 6)       \
      QM_PEAK_STEP(reg, 7) QM_PEAK_STEP(reg, 8) QM_PEAK_STEP(reg, 9) QM_PEAK_STEP(reg, 10) QM_PEAK_STEP(reg, 11) \
          QM_PEAK_STEP(reg, 12) QM_PEAK_STEP(reg, 13) QM_PEAK_STEP(reg, 14) QM_PEAK_STEP(reg, 15)

// Only registers 0 to 15 are written, and they are listed as clobbered; 30 and 31 are only read.
// Register numbers above 15 need EVEX encoding, so even the 256-bit loop needs AVX-512. rounds
// must be positive, because the loop decrements before its first test.
template <int Bits>
QM_TARGET_AVX512 void dpbusd_loop(std::int64_t rounds) {
  if constexpr (Bits == 512)
    asm volatile("1:\n\t" QM_PEAK_ROUND("zmm") "dec %[n]\n\tjnz 1b"
                 : [n] "+r"(rounds)
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15", "cc");
  else
    asm volatile("1:\n\t" QM_PEAK_ROUND("ymm") "dec %[n]\n\tjnz 1b"
                 : [n] "+r"(rounds)
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15", "cc");
}

template <int Bits>
void peak(benchmark::State& state) {
  constexpr std::int64_t kRounds = 4096;
  for (auto _ : state) dpbusd_loop<Bits>(kRounds);
  // MACs per iteration are kRounds * 16 instructions * Bits / 8 byte products. The zmm loop gives
  // 4096 * 16 * 64 = 4194304, and the ymm loop half that.
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(kRounds * 16 * Bits / 8), benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1000);
}

int register_all() {
  const std::uint32_t bits = probe_cpu_features();
  for (const Tier& tier : kTiers) {
    if (!(bits & tier.needs)) continue;
    const std::string t = tier.name;
    struct F32Shape {
      const char* layer;
      std::int32_t a, N, K, silu;
    };
    // a is passed as the column count. For example, concat_192_96 runs 128 columns with N = 96, K
    // = 192, and SiLU on.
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
  // Both peak loops need AVX-512, so they are registered only when the AVX-512 tier bit is set.
  if (bits & kFeatureAvx512Tier) {
    benchmark::RegisterBenchmark("peak/vpdpbusd_ymm", peak<256>);
    benchmark::RegisterBenchmark("peak/vpdpbusd_zmm", peak<512>);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
}  // namespace qm_engine::native
