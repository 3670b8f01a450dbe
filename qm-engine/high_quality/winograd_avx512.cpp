// The element-wise passes of the Winograd convolutions on 16 channels per step (tier 140): the input
// transform's range and codes and the output transform with bias, SiLU and the half-precision copy.
// The same operations per element as the 8-channel forms in winograd.cpp, so the results are the same
// bits; the range is a maximum, which does not depend on the order of the values.
#include <immintrin.h>

#include <cstddef>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

namespace qm_engine::native {
namespace {

struct Transformed16 {
  __m512 v[4];
};

QM_TARGET_AVX512 inline Transformed16 transform16(const float* x, std::int32_t L, std::int32_t C, std::int32_t i,
                                                  std::int32_t c) {
  const std::int32_t f = 2 * i;
  const auto at = [&](std::int32_t pos) QM_TARGET_AVX512 {
    return pos >= 0 && pos < L ? _mm512_loadu_ps(x + static_cast<std::size_t>(pos) * C + c) : _mm512_setzero_ps();
  };
  const __m512 d0 = at(f - 1), d1 = at(f), d2 = at(f + 1), d3 = at(f + 2);
  return {{_mm512_sub_ps(d0, d2), _mm512_add_ps(d1, d2), _mm512_sub_ps(d2, d1), _mm512_sub_ps(d1, d3)}};
}

}  // namespace

QM_TARGET_AVX512 std::array<float, 4> winograd_input_absmax16(const float* input, std::int32_t L, std::int32_t c_in) {
  __m512 largest[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  const std::int32_t tiles = L / 2;
  for (std::int32_t i = 0; i < tiles; ++i) {
    for (std::int32_t c = 0; c < c_in; c += 16) {
      const Transformed16 t = transform16(input, L, c_in, i, c);
      for (int m = 0; m < 4; ++m) largest[m] = _mm512_max_ps(_mm512_abs_ps(t.v[m]), largest[m]);
    }
  }
  std::array<float, 4> result{};
  for (int m = 0; m < 4; ++m) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, largest[m]);
    for (float v : lanes) result[m] = v > result[m] ? v : result[m];
  }
  return result;
}

QM_TARGET_AVX512 void winograd_input_quantize16(const float* input, std::int32_t L, std::int32_t c_in,
                                                const std::array<float, 4>& multipliers,
                                                std::int8_t* const destinations[4]) {
  const __m512 k[4] = {_mm512_set1_ps(multipliers[0]), _mm512_set1_ps(multipliers[1]), _mm512_set1_ps(multipliers[2]),
                       _mm512_set1_ps(multipliers[3])};
  const __m128i floor = _mm_set1_epi8(-127);
  const std::int32_t tiles = L / 2;
  for (std::int32_t i = 0; i < tiles; ++i) {
    const std::size_t row = static_cast<std::size_t>(i) * c_in;
    for (std::int32_t c = 0; c < c_in; c += 16) {
      const Transformed16 t = transform16(input, L, c_in, i, c);
      for (int m = 0; m < 4; ++m) {
        // Nearest even, saturated to 8 bits, raised to at least -127.
        const __m128i q = _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(_mm512_mul_ps(t.v[m], k[m])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destinations[m] + row + c), _mm_max_epi8(q, floor));
      }
    }
  }
}

QM_TARGET_AVX512 void winograd_output16(const WinogradOutput& o) {
  for (std::int32_t i = 0; i < o.tiles; ++i) {
    const std::size_t tile = static_cast<std::size_t>(i) * o.c_out;
    float* out0 = o.output + static_cast<std::size_t>(2 * i) * o.c_out;
    float* out1 = out0 + o.c_out;
    for (std::int32_t c = 0; c < o.c_out; c += 16) {
      __m512 prod[4];
      for (int m = 0; m < 4; ++m) {
        const __m512i p = _mm512_loadu_si512(o.products[m] + tile + c);
        prod[m] = _mm512_mul_ps(_mm512_cvtepi32_ps(p), _mm512_loadu_ps(o.scales[m] + c));
      }
      const __m512 b = o.bias ? _mm512_loadu_ps(o.bias + c) : _mm512_setzero_ps();
      const __m512 y0 = _mm512_add_ps(_mm512_add_ps(prod[0], prod[1]), _mm512_add_ps(prod[2], b));
      const __m512 y1 = _mm512_add_ps(_mm512_sub_ps(_mm512_sub_ps(prod[1], prod[2]), prod[3]), b);
      const __m512 s0 = silu_approx16(y0);
      const __m512 s1 = silu_approx16(y1);
      _mm512_storeu_ps(out0 + c, s0);
      _mm512_storeu_ps(out1 + c, s1);
      if (o.skip) {
        Half* skip0 = o.skip + static_cast<std::size_t>(2 * i) * o.c_out + c;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(skip0),
                            _mm512_cvtps_ph(s0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(skip0 + o.c_out),
                            _mm512_cvtps_ph(s1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
      }
    }
  }
}

}  // namespace qm_engine::native
