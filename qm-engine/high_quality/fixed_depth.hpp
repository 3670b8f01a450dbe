#pragma once
// The depths of the network's int8 products (attention scores 20; GRU, linear layers and the
// attention's values 72; Winograd and pointwise 96; frequency-down 128; concatenations 192) as
// compile-time constants. A kernel whose column addresses are x + i * K + 4g then reads all its
// columns at constant offsets from one pointer instead of juggling one pointer per column; any
// other depth runs the same code with the depth known at run time (constant 0).
#include <cstdint>
#include <type_traits>

namespace qm_engine::native {

template <std::int32_t KC>
using FixedDepth = std::integral_constant<std::int32_t, KC>;

// f(FixedDepth<K>{}) for a listed depth, f(FixedDepth<0>{}) for any other.
template <class F>
inline void with_fixed_depth(std::int32_t K, F&& f) {
  switch (K) {
    case 20: f(FixedDepth<20>{}); return;
    case 72: f(FixedDepth<72>{}); return;
    case 96: f(FixedDepth<96>{}); return;
    case 128: f(FixedDepth<128>{}); return;
    case 192: f(FixedDepth<192>{}); return;
    default: f(FixedDepth<0>{}); return;
  }
}

// The depth a kernel instantiated for KC works with.
template <std::int32_t KC>
inline std::int32_t depth_of(std::int32_t K) {
  return KC != 0 ? KC : K;
}

}  // namespace qm_engine::native
