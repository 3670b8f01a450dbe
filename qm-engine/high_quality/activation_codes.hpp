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
// at 0, so the range includes 0); returns the first index not covered.
template <class V, class Load>
inline std::int32_t range_vectors(Load load, std::int32_t n, typename V::T& lo, typename V::T& hi) {
  std::int32_t i = 0;
  for (; i + V::N <= n; i += V::N) {
    const typename V::T v = load(i);
    lo = V::min(v, lo);
    hi = V::max(v, hi);
  }
  return i;
}

// Codes of N values: limited to [-128, 127] in float first (NaN becomes -128), which gives the same
// codes as saturating and keeps the conversion defined, nearest even, optionally floored at -127.
template <class V>
inline typename V::I activation_codes(typename V::T v, bool floor127) {
  v = V::max(v, V::set1(-128.0f));
  v = V::min(v, V::set1(127.0f));
  typename V::I q = V::to_i32(v);
  if (floor127) q = V::max_i32(q, V::set1_i32(-127));
  return q;
}

// The codes of the whole vectors of x in the fused form, x * inv + offset in one rounding, floored at
// -127, each stored by store(out + i, codes); returns the first index not covered.
template <class V, class Store>
inline std::int32_t store_vectors(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c,
                                  Store store) {
  const typename V::T inv = V::set1(c.inv);
  const typename V::T off = V::set1(c.offset);
  std::int32_t i = 0;
  for (; i + V::N <= n; i += V::N) store(out + i, activation_codes<V>(V::fmadd(V::load(x + i), inv, off), true));
  return i;
}

}  // namespace
}  // namespace qm_engine::native
