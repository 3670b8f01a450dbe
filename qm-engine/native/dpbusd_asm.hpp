#pragma once
// The AVX-512 VNNI dot-product step of the int8 kernels (tier 140): acc + the unsigned x signed
// four-byte dot products of the bytes at x, broadcast to every 32-bit lane, with the weights w, on
// 16 rows (512 bits) or 8 rows (256 bits, EVEX form).
//
// Written in asm: with the intrinsic's tied accumulator GCC copies every accumulator between
// registers around every dot product once the depth loop is inlined next to its epilogue. The
// kernels also keep their depth loops out of line, so the accumulators have the registers to
// themselves.
#include <immintrin.h>

#include <cstdint>

#include "qm-engine/native/target.hpp"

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

}  // namespace qm_engine::native
