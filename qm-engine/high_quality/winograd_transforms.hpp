#pragma once
// The element-wise passes of the Winograd convolutions, written once over the lane traits
// (float_lanes.hpp), N channels per step: the input transform's range and codes, and the output
// transform with bias, SiLU and the half-precision copy. winograd_avx2.cpp builds them for 8 lanes
// (every tier), winograd_avx512.cpp for 16 (tier 140). Channel counts that are not a multiple of 8
// only reach the 8-lane form (winograd.cpp), which ends such rows one channel at a time. Only the
// codes differ by width (store_codes); the range is a maximum, which does not depend on the order of
// the values, so both widths give the same bits.
//
// Kernel-internal: include after the file's target opening (target.hpp).
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/float_lanes.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

namespace qm_engine::native {
namespace {

// The four transformed inputs of one tile for N channels.
template <class V>
struct Transformed {
  typename V::T v[4];
};

// Tile i's transform from at(pos), the N inputs at position pos (zero outside the signal).
template <class V, class At>
inline Transformed<V> transform(std::int32_t i, At at) {
  const std::int32_t f = 2 * i;
  const typename V::T d0 = at(f - 1), d1 = at(f), d2 = at(f + 1), d3 = at(f + 2);
  return {{V::sub(d0, d2), V::add(d1, d2), V::sub(d2, d1), V::sub(d1, d3)}};
}

// N channels from c.
template <class V>
inline Transformed<V> transform_lanes(const float* x, std::int32_t L, std::int32_t C, std::int32_t i, std::int32_t c) {
  return transform<V>(i, [&](std::int32_t pos) {
    return pos >= 0 && pos < L ? V::load(x + static_cast<std::size_t>(pos) * C + c) : V::zero();
  });
}

// Channel c alone, in every lane.
template <class V>
inline Transformed<V> transform_channel(const float* x, std::int32_t L, std::int32_t C, std::int32_t i,
                                        std::int32_t c) {
  return transform<V>(i, [&](std::int32_t pos) {
    return V::set1(pos >= 0 && pos < L ? x[static_cast<std::size_t>(pos) * C + c] : 0.0f);
  });
}

// Component m of tile i's transform for N channels from c (transform, one matrix alone).
template <class V>
inline typename V::T transformed(const float* x, std::int32_t L, std::int32_t C, std::int32_t i, std::int32_t c,
                                 int m) {
  const auto at = [&](std::int32_t pos) {
    return pos >= 0 && pos < L ? V::load(x + static_cast<std::size_t>(pos) * C + c) : V::zero();
  };
  const std::int32_t f = 2 * i;
  switch (m) {
    case 0:
      return V::sub(at(f - 1), at(f + 1));
    case 1:
      return V::add(at(f), at(f + 1));
    case 2:
      return V::sub(at(f + 1), at(f));
    default:
      return V::sub(at(f), at(f + 2));
  }
}

// The codes of v: nearest even, saturated to 8 bits, raised to at least -127.
QM_TARGET_AVX2 inline __m128i codes8(__m256 v) {
  const __m256i q = _mm256_cvtps_epi32(v);
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  return _mm_max_epi8(_mm_packs_epi16(w, w), _mm_set1_epi8(-127));
}

QM_TARGET_AVX2 inline void store_codes(std::int8_t* dst, __m256 v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), codes8(v));
}

QM_TARGET_AVX2 inline std::int8_t first_code(__m256 v) { return static_cast<std::int8_t>(_mm_cvtsi128_si32(codes8(v))); }

QM_TARGET_AVX512 inline void store_codes(std::int8_t* dst, __m512 v) {
  const __m128i q = _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_max_epi8(q, _mm_set1_epi8(-127)));
}

template <class V>
inline std::array<float, 4> input_absmax(const float* input, std::int32_t L, std::int32_t c_in) {
  using T = typename V::T;
  T largest[4] = {V::zero(), V::zero(), V::zero(), V::zero()};
  const std::int32_t tiles = L / 2;
  for (std::int32_t i = 0; i < tiles; ++i) {
    std::int32_t c = 0;
    for (; c + V::N <= c_in; c += V::N) {
      const Transformed<V> t = transform_lanes<V>(input, L, c_in, i, c);
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) largest[m] = V::max(V::abs(t.v[m]), largest[m]);
    }
    if constexpr (V::N == 8) {
      for (; c < c_in; ++c) {
        const Transformed<V> t = transform_channel<V>(input, L, c_in, i, c);
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) largest[m] = V::max(V::abs(t.v[m]), largest[m]);
      }
    }
  }
  std::array<float, 4> result{};
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    alignas(sizeof(T)) float lanes[V::N];
    V::store_lanes(lanes, largest[m]);
    for (float v : lanes) result[m] = v > result[m] ? v : result[m];
  }
  return result;
}

template <class V>
inline void input_quantize(const float* input, std::int32_t L, std::int32_t c_in,
                           const std::array<float, 4>& multipliers, std::int8_t* const destinations[4]) {
  const typename V::T k[4] = {V::set1(multipliers[0]), V::set1(multipliers[1]), V::set1(multipliers[2]),
                              V::set1(multipliers[3])};
  const std::int32_t tiles = L / 2;
  for (std::int32_t i = 0; i < tiles; ++i) {
    const std::size_t row = static_cast<std::size_t>(i) * c_in;
    std::int32_t c = 0;
    // 4N channels at a time, one matrix after the other, each matrix's codes in one store.
    for (; c + 4 * V::N <= c_in; c += 4 * V::N) {
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
        typename V::I q[4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) q[g] = V::to_i32(V::mul(transformed<V>(input, L, c_in, i, c + g * V::N, m), k[m]));
        V::store_i8x4(destinations[m] + row + c, V::floor127_i8(V::bytes4(q[0], q[1], q[2], q[3])));
      }
    }
    for (; c + V::N <= c_in; c += V::N) {
      const Transformed<V> t = transform_lanes<V>(input, L, c_in, i, c);
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) store_codes(destinations[m] + row + c, V::mul(t.v[m], k[m]));
    }
    if constexpr (V::N == 8) {
      for (; c < c_in; ++c) {
        const Transformed<V> t = transform_channel<V>(input, L, c_in, i, c);
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) destinations[m][row + c] = first_code(V::mul(t.v[m], k[m]));
      }
    }
  }
}

// Steps 6 and 7 of the convolution, N output channels per step; with kRange, the range of the output
// into o.range (two accumulators per bound, the values as first operands, so NaNs and zeros never
// enter them and the bounds do not depend on the order).
template <class V, bool kRange>
inline void output_transform_pass(const WinogradOutput& operands) {
  using T = typename V::T;
  // A copy, so that the stores below cannot make the compiler read the operands again.
  const WinogradOutput o = operands;
  T lo[2] = {V::zero(), V::zero()}, hi[2] = {V::zero(), V::zero()};
  for (std::int32_t i = 0; i < o.tiles; ++i) {
    const std::size_t tile = static_cast<std::size_t>(i) * o.c_out;
    float* out0 = o.output + static_cast<std::size_t>(2 * i) * o.c_out;
    float* out1 = out0 + o.c_out;
    for (std::int32_t c = 0; c < o.c_out; c += V::N) {
      T prod[4];
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
        const typename V::I p = V::load_i32(o.products[m] + tile + c);
        prod[m] = V::mul(V::from_i32(p), V::load(o.scales[m] + c));
      }
      const T b = o.bias ? V::load(o.bias + c) : V::zero();
      const T y0 = V::add(V::add(prod[0], prod[1]), V::add(prod[2], b));
      const T y1 = V::add(V::sub(V::sub(prod[1], prod[2]), prod[3]), b);
      const T s0 = silu_approx<V>(y0);
      const T s1 = silu_approx<V>(y1);
      V::store(out0 + c, s0);
      V::store(out1 + c, s1);
      if (o.skip) {
        Half* skip0 = o.skip + static_cast<std::size_t>(2 * i) * o.c_out + c;
        V::store_half(skip0, s0);
        V::store_half(skip0 + o.c_out, s1);
      }
      if constexpr (kRange) {
        lo[0] = V::min(s0, lo[0]);
        hi[0] = V::max(s0, hi[0]);
        lo[1] = V::min(s1, lo[1]);
        hi[1] = V::max(s1, hi[1]);
      }
    }
  }
  if constexpr (kRange) {
    alignas(sizeof(T)) float l[V::N], h[V::N];
    V::store_lanes(l, V::min(lo[0], lo[1]));
    V::store_lanes(h, V::max(hi[0], hi[1]));
    ValueRange r;
    for (int k = 0; k < V::N; ++k) {
      r.lo = l[k] < r.lo ? l[k] : r.lo;
      r.hi = h[k] > r.hi ? h[k] : r.hi;
    }
    *o.range = r;
  }
}

template <class V>
inline void output_transform(const WinogradOutput& o) {
  if (o.range)
    output_transform_pass<V, true>(o);
  else
    output_transform_pass<V, false>(o);
}

}  // namespace
}  // namespace qm_engine::native
