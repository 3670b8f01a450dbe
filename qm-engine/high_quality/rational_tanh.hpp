#pragma once
// The engine's tanh approximation, the sibling of rational_sigmoid (activation.hpp): the same rational
// function shape with the processor's approximate reciprocal, no refinement and no division, then
// clamped to [-1, 1]. The sigmoid's coefficients are these scaled by powers of two, so
// rational_sigmoid(x) = 0.5 + 0.5 * rational_tanh(x / 2) before rounding.
//
// A template over the internal-linkage lane traits, so every instance is internal to its file: include
// after the file's target opening (target.hpp).
#include <immintrin.h>

#include "qm-engine/high_quality/float_lanes.hpp"

namespace qm_engine::native {

template <class V>
inline typename V::T rational_tanh(typename V::T x) {
  using T = typename V::T;
  const T q = V::mul(x, x);
  const T p = V::fmadd(V::fmadd(V::set1(0.60863042f), q, V::set1(96.392357f)), q, V::set1(952.528f));
  const T d = V::fmadd(V::fmadd(V::set1(11.886009f), q, V::set1(413.368f)), q, V::set1(952.724f));
  T t = V::mul(V::rcp(d), V::mul(x, p));
  t = V::min(V::set1(1.0f), t);
  t = V::max(V::set1(-1.0f), t);
  return t;
}

// Scalar form (one lane of the 8-lane code).
float rational_tanh(float x);

}  // namespace qm_engine::native
