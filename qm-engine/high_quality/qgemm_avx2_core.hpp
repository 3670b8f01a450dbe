#pragma once
// The AVX2 skeleton of the int8 matrix kernels (tier 120), shared by qgemm_i32_avx2, qgemm_f32_avx2
// and the fused qgemm_f32_add_avx2 / qgemm_f32_absmax_avx2; they differ only in the epilogue.
//
// Widened path (K even, a * K <= 98,304 and K <= 384): the activations are sign-extended once per
// call into QGEMM_WIDE_ACT, each 8-row weight block is repacked once into QGEMM_PANEL in pair order,
// and each step multiplies 16-bit pairs into 32-bit lanes (vpmaddwd): nothing saturates.
// Direct path (otherwise): |x| as unsigned bytes times the weight carrying x's sign (vpmaddubsw), then
// pairs into 32 bits; a pair of byte products is at most 2 * 128 * 127 in magnitude because weights
// are never -128, so the 16-bit step never saturates. Columns 8 at a time only.
//
// Loop order: 8-row blocks, then column blocks (12 over the first 24 * floor(a/24) columns, then 8),
// then depth; the block's accumulators stay in registers through the depth loop.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qm-engine/high_quality/fixed_depth.hpp"
#include "qm-engine/high_quality/kernel_scratch.hpp"
#include "qm-engine/high_quality/qgemm_epilogue.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {
namespace {
namespace avx2_core {

inline constexpr std::uint64_t kWideLimit = sizeof QGEMM_WIDE_ACT / sizeof QGEMM_WIDE_ACT[0];
inline constexpr std::int32_t kPanelDepth = static_cast<std::int32_t>(sizeof QGEMM_PANEL);  // 8 rows x 384

inline bool takes_widened_path(std::int32_t cols, std::int32_t K) {
  const auto elements = static_cast<std::uint64_t>(static_cast<std::int64_t>(cols) * K);
  // The depth limit keeps a repacked block inside QGEMM_PANEL; deeper products take the direct path.
  return K % 2 == 0 && elements <= kWideLimit && static_cast<std::int64_t>(K) * kTileRows <= kPanelDepth;
}

QM_TARGET_AVX2 inline void widen(const std::int8_t* act, std::size_t n) {
  std::int16_t* wide = QGEMM_WIDE_ACT;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(act + i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(wide + i), _mm256_cvtepi8_epi16(b));
  }
  for (; i < n; ++i) wide[i] = act[i];
}

// Block b's units (rows 0..7 x depth 4g..4g+3) into QGEMM_PANEL as pairs: chunk 2g holds (row r:
// depth 4g, 4g+1) for r = 0..7, chunk 2g+1 the same for depth 4g+2, 4g+3.
QM_TARGET_AVX2 inline void repack_block(const std::int8_t* block, std::size_t groups) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (std::size_t g = 0; g < groups; ++g) {
    const __m256i unit = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * g));
    const __m256i shuffled = _mm256_shuffle_epi8(unit, pairs);
    const __m256i ordered = _mm256_permute4x64_epi64(shuffled, _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_store_si256(reinterpret_cast<__m256i*>(QGEMM_PANEL + 32 * g), ordered);
  }
}

// acc + (the 16-bit pairs of w times the pair at x broadcast to every 32-bit lane). Written as one
// asm block so that its broadcast and product share one temporary: with 12 accumulators, the
// weights and that temporary, the block fits the 16 registers through the whole depth loop.
QM_TARGET_AVX2 inline __m256i madd_pair(__m256i acc, __m256i w, const std::int16_t* x) {
  __m256i t;
  asm("vpbroadcastd %[x], %[t]\n\t"
      "vpmaddwd %[w], %[t], %[t]\n\t"
      "vpaddd %[t], %[acc], %[acc]"
      : [acc] "+x"(acc), [t] "=&x"(t)
      : [w] "x"(w), [x] "m"(*reinterpret_cast<const std::int32_t*>(x)));
  return acc;
}

// The sums of columns col0..col0+NC-1 over the repacked block into acc. KC: the depth as a
// compile-time constant (fixed_depth.hpp), or 0 for K itself.
template <int NC, std::int32_t KC>
__attribute__((always_inline)) QM_TARGET_AVX2 inline void widened_loop(std::int32_t col0, std::int32_t depth,
                                                                       __m256i* acc) {
  const std::int32_t K = depth_of<KC>(depth);
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) acc[i] = _mm256_setzero_si256();
  const std::int16_t* x = QGEMM_WIDE_ACT + static_cast<std::size_t>(col0) * K;
  const std::int32_t pairs = K / 2;
  for (std::int32_t j = 0; j < pairs; ++j) {
    const __m256i w = _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(QGEMM_PANEL + 16 * j)));
#pragma GCC unroll 12
    for (int i = 0; i < NC; ++i) acc[i] = madd_pair(acc[i], w, x + static_cast<std::size_t>(i) * K + 2 * j);
  }
}

// The same out of line, the sums handed back through memory: next to the SiLU and largest-magnitude
// epilogues GCC would otherwise keep some accumulators in memory through the depth loop.
template <int NC, std::int32_t KC>
__attribute__((noinline)) QM_TARGET_AVX2 void widened_sums(std::int32_t col0, std::int32_t depth, __m256i* sums) {
  __m256i acc[NC];
  widened_loop<NC, KC>(col0, depth, acc);
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) sums[i] = acc[i];
}

template <int NC, std::int32_t KC, class Epi>
QM_TARGET_AVX2 inline void widened_block(std::int32_t col0, std::int32_t row0, std::int32_t depth, Epi& epi) {
  __m256i acc[NC];
  if constexpr (std::is_same_v<Epi, StoreFloat> || std::is_same_v<Epi, StoreFloatAbsmax>)
    widened_sums<NC, KC>(col0, depth, acc);
  else
    widened_loop<NC, KC>(col0, depth, acc);
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) epi.store(col0 + i, row0, acc[i]);
}

template <class Epi>
QM_TARGET_AVX2 inline void direct_block(const std::int8_t* act, const std::int8_t* block, std::int32_t col0,
                                        std::int32_t row0, std::int32_t K, Epi& epi) {
  constexpr int NC = 8;
  __m256i acc[NC];
#pragma GCC unroll 8
  for (int i = 0; i < NC; ++i) acc[i] = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const std::int8_t* x = act + static_cast<std::size_t>(col0) * K;
  const std::int32_t groups = K / 4;
  for (std::int32_t g = 0; g < groups; ++g) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * static_cast<std::size_t>(g)));
#pragma GCC unroll 8
    for (int i = 0; i < NC; ++i) {
      const __m256i xi = _mm256_set1_epi32(load4(x + static_cast<std::size_t>(i) * K + 4 * g));
      const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(xi), _mm256_sign_epi8(w, xi));
      acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(pairs, ones));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < NC; ++i) epi.store(col0 + i, row0, acc[i]);
}

template <std::int32_t KC, class Epi>
QM_TARGET_AVX2 void run_depth(std::int32_t cols, std::int32_t N, std::int32_t K, const std::int8_t* act,
                              const std::int8_t* W, Epi& epi) {
  const std::size_t groups = tile_groups(K);
  const std::size_t block_bytes = 32 * groups;
  const bool widened = takes_widened_path(cols, K);
  if (widened && cols > 0 && K > 0) widen(act, static_cast<std::size_t>(cols) * static_cast<std::size_t>(K));
  const std::int32_t wide_end = 24 * (cols / 24);

  std::int32_t row0 = 0;
  for (; row0 + kTileRows <= N; row0 += kTileRows) {
    const std::int8_t* block = W + block_bytes * static_cast<std::size_t>(row0 / kTileRows);
    std::int32_t c = 0;
    if (widened) {
      repack_block(block, groups);
      for (; c < wide_end; c += 12) widened_block<12, KC>(c, row0, K, epi);
      for (; c + 8 <= cols; c += 8) widened_block<8, KC>(c, row0, K, epi);
      if constexpr (Epi::kSingleVectors) {
        for (; c < cols; ++c) widened_block<1, KC>(c, row0, K, epi);
      }
    } else {
      for (; c + 8 <= cols; c += 8) direct_block(act, block, c, row0, K, epi);
    }
    if (c < cols) tile_abort();
  }
  if (row0 != N) tile_abort();
}

template <class Epi>
QM_TARGET_AVX2 void run(std::int32_t cols, std::int32_t N, std::int32_t K, const std::int8_t* act, const std::int8_t* W,
                        Epi& epi) {
  if (N <= 0) return;
  with_fixed_depth(K, [&](auto kc) QM_TARGET_AVX2 { run_depth<decltype(kc)::value>(cols, N, K, act, W, epi); });
}

}  // namespace avx2_core
}  // namespace
}  // namespace qm_engine::native
