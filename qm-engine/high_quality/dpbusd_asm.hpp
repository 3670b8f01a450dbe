#pragma once
// The AVX-512 VNNI depth loops of the int8 kernels and the GRU step (tier 140): NC columns of
// unsigned bytes against 32 rows (two 16-row halves), 16 rows (two consecutive 8-row tile blocks,
// the second in the upper 256 bits) or 8 rows, with exact 32-bit sums.
//
// The dot product is written in asm: with the intrinsic's tied accumulator GCC copies every
// accumulator between registers around every dot product once the depth loop is inlined next to
// its epilogue. The depth loops are also kept out of line, so the accumulators have the registers
// to themselves.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/fixed_depth.hpp"
#include "qm-engine/high_quality/intrinsic_warnings.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {

QM_TARGET_AVX512 inline void dpbusd512_broadcast(__m512i& acc, __m512i w, const std::int8_t* x) {
  __m512i t;
  asm("vpbroadcastd %[x], %[t]\n\t"
      "vpdpbusd %[w], %[t], %[acc]"
      : [acc] "+v"(acc), [t] "=&v"(t)
      : [w] "v"(w), [x] "m"(*reinterpret_cast<const std::int32_t*>(x)));
}

QM_TARGET_AVX512 inline void dpbusd256_broadcast(__m256i& acc, __m256i w, const std::int8_t* x) {
  __m256i t;
  asm("vpbroadcastd %[x], %[t]\n\t"
      "%{evex%} vpdpbusd %[w], %[t], %[acc]"
      : [acc] "+v"(acc), [t] "=&v"(t)
      : [w] "v"(w), [x] "m"(*reinterpret_cast<const std::int32_t*>(x)));
}

// Unit g of two consecutive 8-row blocks: the first in the low 256 bits, the second in the high.
QM_TARGET_AVX512 inline __m512i unit_pair(const std::int8_t* block, std::size_t block_bytes, std::size_t g) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * g));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + block_bytes + 32 * g));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Two broadcast products from one temporary: acc0 += w0 . x and acc1 += w1 . x.
QM_TARGET_AVX512 inline void dpbusd512_broadcast2(__m512i& acc0, __m512i& acc1, __m512i w0, __m512i w1,
                                                  const std::int8_t* x) {
  __m512i t;
  asm("vpbroadcastd %[x], %[t]\n\t"
      "vpdpbusd %[w0], %[t], %[acc0]\n\t"
      "vpdpbusd %[w1], %[t], %[acc1]"
      : [acc0] "+v"(acc0), [acc1] "+v"(acc1), [t] "=&v"(t)
      : [w0] "v"(w0), [w1] "v"(w1), [x] "m"(*reinterpret_cast<const std::int32_t*>(x)));
}

// sums[i] = start + the unsigned dot products of column i (bytes x + i * ld) with 16 rows from block
// over the whole groups of four of depth K; start is minus the rows' correction, so every sum comes
// out exact with no subtraction after the loop (the sums wrap like the products, so the bits are
// those of (products) - (correction)). KC: K and ld as one compile-time constant (fixed_depth.hpp),
// or 0 when they are known only at run time.
template <int NC, std::int32_t KC>
__attribute__((noinline)) QM_TARGET_AVX512 void dot_rows16(const std::int8_t* x, std::int32_t ld,
                                                            const std::int8_t* block, std::size_t block_bytes,
                                                            std::int32_t K, __m512i start, __m512i* sums) {
  const std::int32_t k = depth_of<KC>(K);
  const std::size_t stride = static_cast<std::size_t>(depth_of<KC>(ld));
  __m512i acc[NC];
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) acc[i] = start;
  const std::int32_t groups = k > 0 ? k / 4 : 0;
  for (std::int32_t g = 0; g < groups; ++g) {
    const __m512i w = unit_pair(block, block_bytes, static_cast<std::size_t>(g));
#pragma GCC unroll 12
    for (int i = 0; i < NC; ++i) dpbusd512_broadcast(acc[i], w, x + i * stride + 4 * g);
  }
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) sums[i] = acc[i];
}

// The same for 32 rows (four consecutive 8-row blocks): each broadcast column feeds both 16-row
// halves, 2 * NC accumulators. sums[i] holds rows 0-15 of column i, sums[NC + i] rows 16-31.
template <int NC, std::int32_t KC>
__attribute__((noinline)) QM_TARGET_AVX512 void dot_rows32(const std::int8_t* x, std::int32_t ld,
                                                            const std::int8_t* block, std::size_t block_bytes,
                                                            std::int32_t K, __m512i start0, __m512i start1,
                                                            __m512i* sums) {
  const std::int32_t k = depth_of<KC>(K);
  const std::size_t stride = static_cast<std::size_t>(depth_of<KC>(ld));
  const std::int8_t* upper = block + 2 * block_bytes;
  __m512i acc0[NC], acc1[NC];
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) {
    acc0[i] = start0;
    acc1[i] = start1;
  }
  const std::int32_t groups = k > 0 ? k / 4 : 0;
  for (std::int32_t g = 0; g < groups; ++g) {
    const __m512i w0 = unit_pair(block, block_bytes, static_cast<std::size_t>(g));
    const __m512i w1 = unit_pair(upper, block_bytes, static_cast<std::size_t>(g));
#pragma GCC unroll 12
    for (int i = 0; i < NC; ++i) dpbusd512_broadcast2(acc0[i], acc1[i], w0, w1, x + i * stride + 4 * g);
  }
#pragma GCC unroll 12
  for (int i = 0; i < NC; ++i) {
    sums[i] = acc0[i];
    sums[NC + i] = acc1[i];
  }
}

// The same for 8 rows (one block, 256 bits), up to 24 columns: with fewer than 10 columns the
// chain of dot products into each accumulator, not their throughput, sets the pace.
template <int NC, std::int32_t KC>
__attribute__((noinline)) QM_TARGET_AVX512 void dot_rows8(const std::int8_t* x, std::int32_t ld,
                                                           const std::int8_t* block, std::int32_t K, __m256i start,
                                                           __m256i* sums) {
  const std::int32_t k = depth_of<KC>(K);
  const std::size_t stride = static_cast<std::size_t>(depth_of<KC>(ld));
  __m256i acc[NC];
#pragma GCC unroll 24
  for (int i = 0; i < NC; ++i) acc[i] = start;
  const std::int32_t groups = k > 0 ? k / 4 : 0;
  for (std::int32_t g = 0; g < groups; ++g) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * static_cast<std::size_t>(g)));
#pragma GCC unroll 24
    for (int i = 0; i < NC; ++i) dpbusd256_broadcast(acc[i], w, x + i * stride + 4 * g);
  }
#pragma GCC unroll 24
  for (int i = 0; i < NC; ++i) sums[i] = acc[i];
}

}  // namespace qm_engine::native
