#pragma once
// The activation quantisers' range and codes, written once over the lane traits (float_lanes.hpp):
// quant_activations_avx2.cpp builds them for 8 lanes, quant_activations_avx512.cpp for 16. What
// differs by width is the end of a pass, which each file writes itself: the 8-lane forms reduce their
// vectors and take the last n mod 8 values one at a time, the 16-lane forms take the last partial
// group under a lane mask.
//
// Kernel-internal: include after the file's target opening (target.hpp).
#include <immintrin.h>

#include <cstdint>

#include "qm-engine/high_quality/float_lanes.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"

namespace qm_engine::native {
namespace {

// The running minimum and maximum over the whole vectors load(i), i = 0, N, ... below n (both start
// at 0, so the range includes 0); returns the first index not covered. Four pairs of accumulators
// take the vectors in turn, so the loop is not held up by one chain of dependent minima. The bounds
// do not depend on that order: an accumulator is the second operand, so a NaN is passed over and a
// zero of either sign leaves it as it is; no accumulator ever holds a NaN or -0, and the four are
// joined exactly.
template <class V, class Load>
inline std::int32_t range_vectors(Load load, std::int32_t n, typename V::T& lo, typename V::T& hi) {
  using T = typename V::T;
  T l[4] = {lo, V::zero(), V::zero(), V::zero()};
  T h[4] = {hi, V::zero(), V::zero(), V::zero()};
  std::int32_t i = 0;
  for (; i + 4 * V::N <= n; i += 4 * V::N) {
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a) {
      const T v = load(i + a * V::N);
      l[a] = V::min(v, l[a]);
      h[a] = V::max(v, h[a]);
    }
  }
  for (; i + V::N <= n; i += V::N) {
    const T v = load(i);
    l[0] = V::min(v, l[0]);
    h[0] = V::max(v, h[0]);
  }
  lo = V::min(V::min(l[0], l[1]), V::min(l[2], l[3]));
  hi = V::max(V::max(h[0], h[1]), V::max(h[2], h[3]));
  return i;
}

// Codes of N values: limited in float first (NaN becomes the lower limit), which gives the same codes
// as saturating and keeps the conversion defined, nearest even. With floor127 the lower limit is -127:
// everything below -127 would round to -128 or -127 and be raised to -127 anyway.
template <class V>
inline typename V::I activation_codes(typename V::T v, bool floor127) {
  v = V::max(v, V::set1(floor127 ? -127.0f : -128.0f));
  v = V::min(v, V::set1(127.0f));
  return V::to_i32(v);
}

// The fused-form codes (x * inv + offset in one rounding) of the whole vectors of the n values that
// load(i) gives from index i on, four vectors to one store where they fit; returns the first index
// not covered.
template <class V, class Load>
inline std::int32_t store_vectors(Load load, std::int32_t n, std::int8_t* out, const ActivationCoding& c,
                                  bool floor127) {
  const typename V::T inv = V::set1(c.inv);
  const typename V::T off = V::set1(c.offset);
  const auto codes = [&](std::int32_t i) { return activation_codes<V>(V::fmadd(load(i), inv, off), floor127); };
  std::int32_t i = 0;
  for (; i + 4 * V::N <= n; i += 4 * V::N)
    V::store_bytes4(out + i, codes(i), codes(i + V::N), codes(i + 2 * V::N), codes(i + 3 * V::N));
  for (; i + V::N <= n; i += V::N) V::store_bytes(out + i, codes(i));
  return i;
}

}  // namespace
}  // namespace qm_engine::native
