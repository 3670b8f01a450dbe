// The element-wise passes of the Winograd convolutions, 8 channels per step (every tier).
#include <immintrin.h>

#include <cstddef>

#include "qm-engine/high_quality/activation.hpp"
#include "qm-engine/high_quality/target.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

namespace qm_engine::native {
namespace {

// The four transformed inputs of tile i for 8 channels from c.
struct Transformed {
  __m256 v[4];
};

QM_TARGET_AVX2 inline Transformed transform8(const float* x, std::int32_t L, std::int32_t C, std::int32_t i,
                                             std::int32_t c) {
  const std::int32_t f = 2 * i;
  const auto at = [&](std::int32_t pos) QM_TARGET_AVX2 {
    return pos >= 0 && pos < L ? _mm256_loadu_ps(x + static_cast<std::size_t>(pos) * C + c) : _mm256_setzero_ps();
  };
  const __m256 d0 = at(f - 1), d1 = at(f), d2 = at(f + 1), d3 = at(f + 2);
  return {{_mm256_sub_ps(d0, d2), _mm256_add_ps(d1, d2), _mm256_sub_ps(d2, d1), _mm256_sub_ps(d1, d3)}};
}

// The same for one channel (channel counts that are not a multiple of 8), lane 0 of the vectors.
QM_TARGET_AVX2 inline Transformed transform1(const float* x, std::int32_t L, std::int32_t C, std::int32_t i,
                                             std::int32_t c) {
  const std::int32_t f = 2 * i;
  const auto at = [&](std::int32_t pos) QM_TARGET_AVX2 {
    return _mm256_set1_ps(pos >= 0 && pos < L ? x[static_cast<std::size_t>(pos) * C + c] : 0.0f);
  };
  const __m256 d0 = at(f - 1), d1 = at(f), d2 = at(f + 1), d3 = at(f + 2);
  return {{_mm256_sub_ps(d0, d2), _mm256_add_ps(d1, d2), _mm256_sub_ps(d2, d1), _mm256_sub_ps(d1, d3)}};
}

// Round to nearest even, saturate to 8 bits, raise to at least -127.
QM_TARGET_AVX2 inline __m256i codes8(__m256 v) {
  const __m256i q = _mm256_cvtps_epi32(v);
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  return _mm256_castsi128_si256(_mm_max_epi8(_mm_packs_epi16(w, w), _mm_set1_epi8(-127)));
}

}  // namespace

QM_TARGET_AVX2 std::array<float, 4> winograd_input_absmax8(const float* input, std::int32_t L, std::int32_t c_in) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 largest[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  const std::int32_t tiles = L / 2;
  for (std::int32_t i = 0; i < tiles; ++i) {
    std::int32_t c = 0;
    for (; c + 8 <= c_in; c += 8) {
      const Transformed t = transform8(input, L, c_in, i, c);
      for (int m = 0; m < 4; ++m) largest[m] = _mm256_max_ps(_mm256_and_ps(t.v[m], magnitude), largest[m]);
    }
    for (; c < c_in; ++c) {
      const Transformed t = transform1(input, L, c_in, i, c);
      for (int m = 0; m < 4; ++m) largest[m] = _mm256_max_ps(_mm256_and_ps(t.v[m], magnitude), largest[m]);
    }
  }
  std::array<float, 4> result{};
  for (int m = 0; m < 4; ++m) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, largest[m]);
    for (float v : lanes) result[m] = v > result[m] ? v : result[m];
  }
  return result;
}

QM_TARGET_AVX2 void winograd_input_quantize8(const float* input, std::int32_t L, std::int32_t c_in,
                                             const std::array<float, 4>& multipliers,
                                             std::int8_t* const destinations[4]) {
  const __m256 k[4] = {_mm256_set1_ps(multipliers[0]), _mm256_set1_ps(multipliers[1]), _mm256_set1_ps(multipliers[2]),
                       _mm256_set1_ps(multipliers[3])};
  const std::int32_t tiles = L / 2;
  for (std::int32_t i = 0; i < tiles; ++i) {
    const std::size_t row = static_cast<std::size_t>(i) * c_in;
    std::int32_t c = 0;
    for (; c + 8 <= c_in; c += 8) {
      const Transformed t = transform8(input, L, c_in, i, c);
      for (int m = 0; m < 4; ++m)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destinations[m] + row + c),
                         _mm256_castsi256_si128(codes8(_mm256_mul_ps(t.v[m], k[m]))));
    }
    for (; c < c_in; ++c) {
      const Transformed t = transform1(input, L, c_in, i, c);
      for (int m = 0; m < 4; ++m)
        destinations[m][row + c] =
            static_cast<std::int8_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(codes8(_mm256_mul_ps(t.v[m], k[m])))));
    }
  }
}

// Steps 6 and 7, 8 output channels per step.
QM_TARGET_AVX2 void winograd_output8(const WinogradOutput& o) {
  for (std::int32_t i = 0; i < o.tiles; ++i) {
    const std::size_t tile = static_cast<std::size_t>(i) * o.c_out;
    float* out0 = o.output + static_cast<std::size_t>(2 * i) * o.c_out;
    float* out1 = out0 + o.c_out;
    for (std::int32_t c = 0; c < o.c_out; c += 8) {
      __m256 prod[4];
      for (int m = 0; m < 4; ++m) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o.products[m] + tile + c));
        prod[m] = _mm256_mul_ps(_mm256_cvtepi32_ps(p), _mm256_loadu_ps(o.scales[m] + c));
      }
      const __m256 b = o.bias ? _mm256_loadu_ps(o.bias + c) : _mm256_setzero_ps();
      const __m256 y0 = _mm256_add_ps(_mm256_add_ps(prod[0], prod[1]), _mm256_add_ps(prod[2], b));
      const __m256 y1 = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(prod[1], prod[2]), prod[3]), b);
      const __m256 s0 = silu_approx8(y0);
      const __m256 s1 = silu_approx8(y1);
      _mm256_storeu_ps(out0 + c, s0);
      _mm256_storeu_ps(out1 + c, s1);
      if (o.skip) {
        Half* skip0 = o.skip + static_cast<std::size_t>(2 * i) * o.c_out + c;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(skip0), _mm256_cvtps_ph(s0, _MM_FROUND_TO_NEAREST_INT));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(skip0 + o.c_out), _mm256_cvtps_ph(s1, _MM_FROUND_TO_NEAREST_INT));
      }
    }
  }
}

}  // namespace qm_engine::native
