#pragma once
// The dot-product skeletons of the int8 matrix kernels, shared by each tier's qgemm_i32, qgemm_f32
// and fused members: tier 130 (AVX-VNNI, 256 bits, 8 rows per block) and tier 140 (AVX-512 VNNI,
// 32 rows per block as two 16-row halves, each from two consecutive 8-row tile blocks with the
// second in the upper 256 bits, so that each broadcast column feeds two products; then one 16-row
// block and one 8-row block for the rows that remain).
//
// The activation bytes get their top bit flipped in place (each then reads as an unsigned byte equal
// to its signed value plus 128), the unsigned x signed four-byte dot product accumulates whole depth
// groups, and each row block first computes its correction t[r] = 128 * sum_k W[r][k] with the same
// dot product against bytes of 128; every sum is then (dot product) - t[r], the exact signed sum
// (tier 140 starts its accumulators at -t[r] instead of subtracting at the end: the same bits).
//
// Column blocks: 12 over the first 24 * floor(a/24) columns, then 8, then (qgemm_i32 only) one at a
// time; tier 140's final 8-row block takes 24 over the same columns, then 8, never one at a time.
// Tier 130 is written with QM_DPBUSD256 so that its test build can run the EVEX form of the
// instruction (target.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qm-engine/high_quality/dpbusd_asm.hpp"
#include "qm-engine/high_quality/qgemm_epilogue.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {
namespace {

// Depth groups the dot product covers: the whole groups of four. The correction covers the same
// groups, so a depth that is not a multiple of 4 sums its whole groups exactly, as the direct path
// of tier 120 does.
inline std::int32_t whole_groups(std::int32_t K) { return K > 0 ? K / 4 : 0; }

inline std::size_t block_offset(std::int32_t row0, std::int32_t K) {
  return 32 * tile_groups(K) * static_cast<std::size_t>(row0 / kTileRows);
}

namespace vnni256_core {

QM_TARGET_AVXVNNI inline void flip_top_bits(std::int8_t* act, std::size_t n) {
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    auto* p = reinterpret_cast<__m256i*>(act + i);
    _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), top));
  }
  for (; i < n; ++i) act[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(act[i]) ^ 0x80u);
}

QM_TARGET_AVXVNNI inline __m256i correction(const std::int8_t* block, std::int32_t groups) {
  const __m256i bytes128 = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i t = _mm256_setzero_si256();
  for (std::int32_t g = 0; g < groups; ++g)
    t = QM_DPBUSD256(t, bytes128, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * g)));
  return t;
}

// acc + the dot products of the four bytes at x (broadcast to every lane) with w. One asm block,
// so that the broadcast reuses one temporary: 12 accumulators, the weights, that temporary and the
// correction fit the 16 registers through the depth loop. The test build uses the EVEX encoding.
#if defined(QM_AVXVNNI_AS_EVEX) && QM_AVXVNNI_AS_EVEX
#define QM_DPBUSD256_MNEMONIC "%{evex%} vpdpbusd"
#else
#define QM_DPBUSD256_MNEMONIC "%{vex%} vpdpbusd"
#endif

QM_TARGET_AVXVNNI inline __m256i dpbusd_broadcast(__m256i acc, __m256i w, const std::int8_t* x) {
  __m256i t;
  asm("vpbroadcastd %[x], %[t]\n\t" QM_DPBUSD256_MNEMONIC " %[w], %[t], %[acc]"
      : [acc] "+x"(acc), [t] "=&x"(t)
      : [w] "x"(w), [x] "m"(*reinterpret_cast<const std::int32_t*>(x)));
  return acc;
}

// KC: the depth as a compile-time constant (fixed_depth.hpp), or 0 for K itself.
template <int NC, std::int32_t KC, class Epi>
QM_TARGET_AVXVNNI inline void column_block(const std::int8_t* act, const std::int8_t* block, __m256i t,
                                           std::int32_t col0, std::int32_t row0, std::int32_t K, Epi& epi) {
  const std::int32_t k = depth_of<KC>(K);
  __m256i acc[NC];
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) acc[i] = _mm256_setzero_si256();
  const std::int8_t* x = act + static_cast<std::size_t>(col0) * k;
  const std::int32_t groups = whole_groups(k);
  for (std::int32_t g = 0; g < groups; ++g) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * static_cast<std::size_t>(g)));
#pragma GCC unroll 12
    for (int i = 0; i < NC; ++i) acc[i] = dpbusd_broadcast(acc[i], w, x + static_cast<std::size_t>(i) * k + 4 * g);
  }
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) epi.store(col0 + i, row0, _mm256_sub_epi32(acc[i], t));
}

template <std::int32_t KC, class Epi>
QM_TARGET_AVXVNNI void run_depth(std::int32_t cols, std::int32_t N, std::int32_t K, const std::int8_t* act,
                                 const std::int8_t* W, Epi& epi) {
  const std::int32_t wide_end = 24 * (cols / 24);
  std::int32_t row0 = 0;
  for (; row0 + kTileRows <= N; row0 += kTileRows) {
    const std::int8_t* block = W + block_offset(row0, K);
    const __m256i t = correction(block, whole_groups(K));
    std::int32_t c = 0;
    for (; c < wide_end; c += 12) column_block<12, KC>(act, block, t, c, row0, K, epi);
    for (; c + 8 <= cols; c += 8) column_block<8, KC>(act, block, t, c, row0, K, epi);
    if constexpr (Epi::kSingleVectors) {
      for (; c < cols; ++c) column_block<1, KC>(act, block, t, c, row0, K, epi);
    }
    if (c < cols) tile_abort();
  }
  if (row0 != N) tile_abort();
}

template <class Epi>
QM_TARGET_AVXVNNI void run(std::int32_t cols, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                           Epi& epi) {
  if (N <= 0) return;
  if (cols > 0 && K > 0) flip_top_bits(act, static_cast<std::size_t>(cols) * static_cast<std::size_t>(K));
  // Constant offsets pay for the exact sums alone: next to the float epilogues GCC then keeps some
  // accumulators in memory through the depth loop, so those take the depth at run time.
  if constexpr (std::is_same_v<Epi, StoreSums>)
    with_fixed_depth(K, [&](auto kc) QM_TARGET_AVXVNNI { run_depth<decltype(kc)::value>(cols, N, K, act, W, epi); });
  else
    run_depth<0>(cols, N, K, act, W, epi);
}

}  // namespace vnni256_core

namespace vnni512_core {

QM_TARGET_AVX512 inline void flip_top_bits(std::int8_t* act, std::size_t n) {
  const __m512i top = _mm512_set1_epi8(static_cast<char>(0x80));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(act + i, _mm512_xor_si512(_mm512_loadu_si512(act + i), top));
  for (; i < n; ++i) act[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(act[i]) ^ 0x80u);
}

// Minus the correction of 16 rows (two consecutive 8-row blocks) and of 8 rows: the depth loops'
// start values.
QM_TARGET_AVX512 inline __m512i start16(const std::int8_t* block, std::size_t block_bytes, std::int32_t groups) {
  const __m512i bytes128 = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i t = _mm512_setzero_si512();
  for (std::int32_t g = 0; g < groups; ++g)
    t = _mm512_dpbusd_epi32(t, bytes128, unit_pair(block, block_bytes, static_cast<std::size_t>(g)));
  return _mm512_sub_epi32(_mm512_setzero_si512(), t);
}

QM_TARGET_AVX512 inline __m256i start8(const std::int8_t* block, std::int32_t groups) {
  const __m256i bytes128 = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i t = _mm256_setzero_si256();
  for (std::int32_t g = 0; g < groups; ++g)
    t = _mm256_dpbusd_epi32(t, bytes128, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * g)));
  return _mm256_sub_epi32(_mm256_setzero_si256(), t);
}

// KC: the depth as a compile-time constant (fixed_depth.hpp), or 0 for K itself.
template <int NC, std::int32_t KC, class Epi>
QM_TARGET_AVX512 inline void column_block32(const std::int8_t* act, const std::int8_t* block, std::size_t block_bytes,
                                            __m512i start0, __m512i start1, std::int32_t col0, std::int32_t row0,
                                            std::int32_t K, Epi& epi) {
  __m512i sums[2 * NC];
  dot_rows32<NC, KC>(act + static_cast<std::size_t>(col0) * depth_of<KC>(K), K, block, block_bytes, K, start0, start1,
                     sums);
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) {
    epi.store16(col0 + i, row0, sums[i]);
    epi.store16(col0 + i, row0 + 2 * kTileRows, sums[NC + i]);
  }
}

template <int NC, std::int32_t KC, class Epi>
QM_TARGET_AVX512 inline void column_block16(const std::int8_t* act, const std::int8_t* block, std::size_t block_bytes,
                                            __m512i start, std::int32_t col0, std::int32_t row0, std::int32_t K,
                                            Epi& epi) {
  __m512i sums[NC];
  dot_rows16<NC, KC>(act + static_cast<std::size_t>(col0) * depth_of<KC>(K), K, block, block_bytes, K, start, sums);
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) epi.store16(col0 + i, row0, sums[i]);
}

template <int NC, std::int32_t KC, class Epi>
QM_TARGET_AVX512 inline void column_block8(const std::int8_t* act, const std::int8_t* block, __m256i start,
                                           std::int32_t col0, std::int32_t row0, std::int32_t K, Epi& epi) {
  __m256i sums[NC];
  dot_rows8<NC, KC>(act + static_cast<std::size_t>(col0) * depth_of<KC>(K), K, block, K, start, sums);
#pragma GCC unroll 24
  for (int i = 0; i < NC; ++i) epi.store(col0 + i, row0, sums[i]);
}

// Row blocks of 32, then one of 16 and one of 8 for the rest.
template <std::int32_t KC, class Epi>
QM_TARGET_AVX512 void run_depth(std::int32_t cols, std::int32_t N, std::int32_t K, std::int8_t* act,
                                const std::int8_t* W, Epi& epi) {
  const std::size_t block_bytes = 32 * tile_groups(K);
  const std::int32_t groups = whole_groups(K);
  const std::int32_t wide_end = 24 * (cols / 24);
  std::int32_t row0 = 0;
  for (; row0 + 4 * kTileRows <= N; row0 += 4 * kTileRows) {
    const std::int8_t* block = W + block_offset(row0, K);
    const __m512i start0 = start16(block, block_bytes, groups);
    const __m512i start1 = start16(block + 2 * block_bytes, block_bytes, groups);
    std::int32_t c = 0;
    for (; c < wide_end; c += 12) column_block32<12, KC>(act, block, block_bytes, start0, start1, c, row0, K, epi);
    for (; c + 8 <= cols; c += 8) column_block32<8, KC>(act, block, block_bytes, start0, start1, c, row0, K, epi);
    if constexpr (Epi::kSingleVectors) {
      for (; c < cols; ++c) column_block32<1, KC>(act, block, block_bytes, start0, start1, c, row0, K, epi);
    }
    if (c < cols) tile_abort();
  }
  if (row0 + 2 * kTileRows <= N) {
    const std::int8_t* block = W + block_offset(row0, K);
    const __m512i start = start16(block, block_bytes, groups);
    std::int32_t c = 0;
    for (; c < wide_end; c += 12) column_block16<12, KC>(act, block, block_bytes, start, c, row0, K, epi);
    for (; c + 8 <= cols; c += 8) column_block16<8, KC>(act, block, block_bytes, start, c, row0, K, epi);
    if constexpr (Epi::kSingleVectors) {
      for (; c < cols; ++c) column_block16<1, KC>(act, block, block_bytes, start, c, row0, K, epi);
    }
    if (c < cols) tile_abort();
    row0 += 2 * kTileRows;
  }
  if (row0 + kTileRows <= N) {
    const std::int8_t* block = W + block_offset(row0, K);
    const __m256i start = start8(block, groups);
    std::int32_t c = 0;
    for (; c < wide_end; c += 24) column_block8<24, KC>(act, block, start, c, row0, K, epi);
    for (; c + 8 <= cols; c += 8) column_block8<8, KC>(act, block, start, c, row0, K, epi);
    if (c < cols) tile_abort();
    row0 += kTileRows;
  }
  if (row0 != N) tile_abort();
}

template <class Epi>
QM_TARGET_AVX512 void run(std::int32_t cols, std::int32_t N, std::int32_t K, std::int8_t* act, const std::int8_t* W,
                          Epi& epi) {
  if (N <= 0) return;
  if (cols > 0 && K > 0) flip_top_bits(act, static_cast<std::size_t>(cols) * static_cast<std::size_t>(K));
  with_fixed_depth(K, [&](auto kc) QM_TARGET_AVX512 { run_depth<decltype(kc)::value>(cols, N, K, act, W, epi); });
}

}  // namespace vnni512_core
}  // namespace
}  // namespace qm_engine::native
