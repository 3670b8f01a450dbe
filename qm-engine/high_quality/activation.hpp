#pragma once
// The engine's logistic and SiLU approximations: a rational function with the processor's approximate
// reciprocal (no refinement, no division), written once over the lane traits (float_lanes.hpp). Every
// layer uses these same templates, so all tiers of a kernel family agree bit for bit on one processor;
// the 16-lane form takes the 8-lane reciprocal on each half.
//
// Templates over the internal-linkage lane traits, so every instance is internal to its file: include
// after the file's target opening (target.hpp).
#include <immintrin.h>

#include "qm-engine/high_quality/float_lanes.hpp"

namespace qm_engine::native {

template <class V>
inline typename V::T rational_sigmoid(typename V::T x) {
  using T = typename V::T;
  const T q = V::mul(x, x);
  const T p = V::fmadd(V::fmadd(V::set1(0.0095098503f), q, V::set1(6.0245223f)), q, V::set1(238.132f));
  const T d = V::fmadd(V::fmadd(V::set1(0.74287558f), q, V::set1(103.342f)), q, V::set1(952.724f));
  const T r = V::rcp(d);
  T s = V::fmadd(V::mul(x, p), r, V::set1(0.5f));
  s = V::min(V::set1(1.0f), s);
  s = V::max(V::zero(), s);
  return s;
}

template <class V>
inline typename V::T silu_approx(typename V::T x) {
  return V::mul(x, rational_sigmoid<V>(x));
}

// Scalar forms (one lane of the 8-lane code).
float rational_sigmoid(float x);
float silu_approx(float x);

}  // namespace qm_engine::native
