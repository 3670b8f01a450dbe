#include "qm-engine/high_quality/mask_decoder.hpp"

#include <immintrin.h>

#include <cstddef>

#include "qm-engine/high_quality/intrinsic_warnings.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

constexpr std::int32_t kChannels = 96;
constexpr std::int32_t kPositions = 128;
constexpr std::int32_t kBins = 512;

// Any geometry, in the same order: channel, position, tap; both planes per tap.
void mask_decode_general(const MaskDecoderLayer& layer, const float* input, float* output, std::int32_t positions) {
  const std::int32_t pad = (layer.kernel - layer.stride) / 2;
  const std::int32_t length = (positions - 1) * layer.stride - 2 * pad + layer.kernel;
  if (length <= 0) return;
  for (std::int32_t co = 0; co < layer.out; ++co)
    for (std::int32_t n = 0; n < length; ++n) output[static_cast<std::size_t>(co) * length + n] = layer.bias[co];
  for (std::int32_t ci = 0; ci < layer.in; ++ci) {
    for (std::int32_t t = 0; t < positions; ++t) {
      const float x = input[static_cast<std::size_t>(t) * layer.in + ci];
      for (std::int32_t k = 0; k < layer.kernel; ++k) {
        const std::int32_t n = layer.stride * t - pad + k;
        if (n < 0 || n >= length) continue;
        for (std::int32_t co = 0; co < layer.out; ++co) {
          const float w = layer.weights[(static_cast<std::size_t>(ci) * layer.out + co) * layer.kernel + k];
          float& out = output[static_cast<std::size_t>(co) * length + n];
          out = out + w * x;
        }
      }
    }
  }
}

// The engine's geometry (96 channels, 2 planes, kernel 8, stride 4, 128 positions), 8 bins of both
// planes per step. Bins 8c..8c+7 take, in position order, a first product from positions
// 2c-1, 2c, 2c, 2c+1 (pairs of lanes) with taps 6 7 4 5 6 7 4 5, then a second from positions
// 2c, 2c+1, 2c+1, 2c+2 with taps 2 3 0 1 2 3 0 1. Positions -1 and 128 do not exist: the first
// step leaves out its first pair, the last step its last pair.
constexpr std::int32_t kGroup = 4;  // channels per pass over the bins
constexpr std::int32_t kColumn = kPositions + 16;

// Channels ci0..ci0+3 as columns: column[j][t + 1] = input[t][ci0 + j] (positions -1 and 128 and
// the padding after them stay as the caller left them, zero).
QM_TARGET_AVX2 inline void fill_columns(const float* input, std::int32_t ci0, float (*column)[kColumn]) {
  for (std::int32_t t = 0; t < kPositions; t += 4) {
    __m128 v[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_ps(input + static_cast<std::size_t>(t + k) * kChannels + ci0);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
#pragma GCC unroll 4
    for (int j = 0; j < kGroup; ++j) _mm_storeu_ps(column[j] + t + 1, v[j]);
  }
}

// One step of mask_decode_96x2_avx2 for the kGroup channels: bins 8c..8c+7 (p = 2c) of both planes, w holding
// each channel's first and second taps for both planes.
template <bool kFirstStep, bool kLastStep>
QM_TARGET_AVX2 inline void mask_step8(float* out_re, float* out_im, const float (*column)[kColumn], std::int32_t p,
                                      const __m256 (*w)[4]) {
  const __m256i first_positions = _mm256_setr_epi32(0, 0, 1, 1, 1, 1, 2, 2);
  const __m256i second_positions = _mm256_setr_epi32(1, 1, 2, 2, 2, 2, 3, 3);
  constexpr int kWithoutFirstPair = 0xFC;
  constexpr int kWithoutLastPair = 0x3F;
  __m256 re = _mm256_loadu_ps(out_re);
  __m256 im = _mm256_loadu_ps(out_im);
#pragma GCC unroll 4
  for (int j = 0; j < kGroup; ++j) {
    const __m256 x4 = _mm256_castps128_ps256(_mm_loadu_ps(column[j] + p));
    const __m256 x_first = _mm256_permutevar8x32_ps(x4, first_positions);
    const __m256 x_second = _mm256_permutevar8x32_ps(x4, second_positions);
    __m256 re1 = _mm256_add_ps(re, _mm256_mul_ps(w[j][0], x_first));
    __m256 im1 = _mm256_add_ps(im, _mm256_mul_ps(w[j][1], x_first));
    if (kFirstStep) {
      re1 = _mm256_blend_ps(re, re1, kWithoutFirstPair);
      im1 = _mm256_blend_ps(im, im1, kWithoutFirstPair);
    }
    __m256 re2 = _mm256_add_ps(re1, _mm256_mul_ps(w[j][2], x_second));
    __m256 im2 = _mm256_add_ps(im1, _mm256_mul_ps(w[j][3], x_second));
    if (kLastStep) {
      re2 = _mm256_blend_ps(re1, re2, kWithoutLastPair);
      im2 = _mm256_blend_ps(im1, im2, kWithoutLastPair);
    }
    re = re2;
    im = im2;
  }
  _mm256_storeu_ps(out_re, re);
  _mm256_storeu_ps(out_im, im);
}

// The engine's geometry (96 channels, 2 planes, kernel 8, stride 4, 128 positions), 8 bins of both
// planes per step. Bins 8c..8c+7 take, in position order, a first product from positions
// 2c-1, 2c, 2c, 2c+1 (pairs of lanes) with taps 6 7 4 5 6 7 4 5, then a second from positions
// 2c, 2c+1, 2c+1, 2c+2 with taps 2 3 0 1 2 3 0 1. Positions -1 and 128 do not exist: the first
// step leaves out its first pair, the last step its last pair. Four channels per pass over the bins,
// each bin taking their products in channel order.
}  // namespace

QM_TARGET_AVX2 void mask_decode_96x2_avx2(const MaskDecoderLayer& layer, const float* input, float* output) {
  constexpr std::int32_t kSteps = kBins / 8;
  float* out_re = output;
  float* out_im = output + kBins;
  const __m256 bias_re = _mm256_set1_ps(layer.bias[0]);
  const __m256 bias_im = _mm256_set1_ps(layer.bias[1]);
  for (std::int32_t n = 0; n < kBins; n += 8) {
    _mm256_storeu_ps(out_re + n, bias_re);
    _mm256_storeu_ps(out_im + n, bias_im);
  }
  const __m256i first_taps = _mm256_setr_epi32(6, 7, 4, 5, 6, 7, 4, 5);
  const __m256i second_taps = _mm256_setr_epi32(2, 3, 0, 1, 2, 3, 0, 1);

  alignas(32) float column[kGroup][kColumn] = {};
  for (std::int32_t ci0 = 0; ci0 < kChannels; ci0 += kGroup) {
    fill_columns(input, ci0, column);
    __m256 w[kGroup][4];  // first re, first im, second re, second im
#pragma GCC unroll 4
    for (int j = 0; j < kGroup; ++j) {
      const float* wj = layer.weights + static_cast<std::size_t>(ci0 + j) * 2 * 8;
      const __m256 w_re = _mm256_loadu_ps(wj);
      const __m256 w_im = _mm256_loadu_ps(wj + 8);
      w[j][0] = _mm256_permutevar8x32_ps(w_re, first_taps);
      w[j][1] = _mm256_permutevar8x32_ps(w_im, first_taps);
      w[j][2] = _mm256_permutevar8x32_ps(w_re, second_taps);
      w[j][3] = _mm256_permutevar8x32_ps(w_im, second_taps);
    }
    mask_step8<true, false>(out_re, out_im, column, 0, w);
    for (std::int32_t c = 1; c < kSteps - 1; ++c) mask_step8<false, false>(out_re + 8 * c, out_im + 8 * c, column, 2 * c, w);
    mask_step8<false, true>(out_re + 8 * (kSteps - 1), out_im + 8 * (kSteps - 1), column, 2 * (kSteps - 1), w);
  }
}

namespace {

// One step of mask_decode_96x2_avx512: bins 8c..8c+7 of both planes (p = 2c) from the kGroup channels'
// columns, the first step without its first pair, the last without its last pair.
template <bool kFirstStep, bool kLastStep>
QM_TARGET_AVX512 inline void mask_step(float* acc, const float (*column)[kColumn], std::int32_t p,
                                       const __m512* first, const __m512* second) {
  const __m512i first_positions = _mm512_setr_epi32(0, 0, 1, 1, 1, 1, 2, 2, 0, 0, 1, 1, 1, 1, 2, 2);
  const __m512i second_positions = _mm512_setr_epi32(1, 1, 2, 2, 2, 2, 3, 3, 1, 1, 2, 2, 2, 2, 3, 3);
  __m512 a = _mm512_load_ps(acc);
#pragma GCC unroll 4
  for (int j = 0; j < kGroup; ++j) {
    const __m512 x = _mm512_loadu_ps(column[j] + p);
    __m512 a1 = _mm512_add_ps(a, _mm512_mul_ps(first[j], _mm512_permutexvar_ps(first_positions, x)));
    if (kFirstStep) a1 = _mm512_mask_blend_ps(0xFCFC, a, a1);
    __m512 a2 = _mm512_add_ps(a1, _mm512_mul_ps(second[j], _mm512_permutexvar_ps(second_positions, x)));
    if (kLastStep) a2 = _mm512_mask_blend_ps(0x3F3F, a1, a2);
    a = a2;
  }
  _mm512_store_ps(acc, a);
}

// mask_decode_96x2_avx2 on tier 140: both planes in one 16-lane vector (real parts in lanes 0..7, imaginary
// parts in lanes 8..15) and four channels per pass over the bins, the sums held in acc between
// passes. Every bin takes the same products and sums in the same order as in mask_decode_96x2_avx2.
}  // namespace

QM_TARGET_AVX512 void mask_decode_96x2_avx512(const MaskDecoderLayer& layer, const float* input, float* output) {
  constexpr std::int32_t kSteps = kBins / 8;
  alignas(64) float acc[kSteps][16];
  const __m512 bias = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(layer.bias[0])),
                                                          _mm256_castps_pd(_mm256_set1_ps(layer.bias[1])), 1));
  for (std::int32_t c = 0; c < kSteps; ++c) _mm512_store_ps(acc[c], bias);
  const __m512i first_taps = _mm512_setr_epi32(6, 7, 4, 5, 6, 7, 4, 5, 14, 15, 12, 13, 14, 15, 12, 13);
  const __m512i second_taps = _mm512_setr_epi32(2, 3, 0, 1, 2, 3, 0, 1, 10, 11, 8, 9, 10, 11, 8, 9);

  // Each channel's values at positions -1..128, zero at both ends and in the padding read by the
  // last step's 16-value load.
  alignas(64) float column[kGroup][kColumn] = {};
  for (std::int32_t ci0 = 0; ci0 < kChannels; ci0 += kGroup) {
    fill_columns(input, ci0, column);
    __m512 first[kGroup], second[kGroup];
#pragma GCC unroll 4
    for (int j = 0; j < kGroup; ++j) {
      const __m512 w = _mm512_loadu_ps(layer.weights + static_cast<std::size_t>(ci0 + j) * 2 * 8);
      first[j] = _mm512_permutexvar_ps(first_taps, w);
      second[j] = _mm512_permutexvar_ps(second_taps, w);
    }
    mask_step<true, false>(acc[0], column, 0, first, second);
    for (std::int32_t c = 1; c < kSteps - 1; ++c) mask_step<false, false>(acc[c], column, 2 * c, first, second);
    mask_step<false, true>(acc[kSteps - 1], column, 2 * (kSteps - 1), first, second);
  }
  for (std::int32_t c = 0; c < kSteps; ++c) {
    const __m512 a = _mm512_load_ps(acc[c]);
    _mm256_storeu_ps(output + 8 * c, _mm512_castps512_ps256(a));
    _mm256_storeu_ps(output + kBins + 8 * c, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1)));
  }
}

void mask_decode(const MaskDecoderLayer& layer, const float* input, float* output, std::int32_t positions) {
  if (layer.in == kChannels && layer.out == 2 && layer.kernel == 8 && layer.stride == 4 && positions == kPositions) {
    chosen_kernels().passes.mask_decode_96x2(layer, input, output);
  } else {
    mask_decode_general(layer, input, output, positions);
  }
}

}  // namespace qm_engine::native
