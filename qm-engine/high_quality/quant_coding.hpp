#pragma once
// Shared steps of the activation quantisers: the parameters from a range, and the scalar
// halves-away-from-zero code.
#include <cmath>
#include <cstdint>

#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

struct ActivationCoding {
  QuantParams params;
  float inv = 0.0f;     // 1 / s_x
  float offset = 0.0f;  // zp - 128
};

// lo = min(0, smallest), hi = max(0, largest); all steps in single precision.
inline ActivationCoding coding_for_range(float lo, float hi) {
  ActivationCoding c;
  const float span = std::fmax(hi - lo, 1e-12f);
  c.params.scale = span / 255.0f;
  const float zp = std::fmin(std::fmax(std::round(-lo / c.params.scale), 0.0f), 255.0f);
  c.params.zero_point = static_cast<std::int32_t>(zp);
  c.inv = 1.0f / c.params.scale;
  c.offset = static_cast<float>(c.params.zero_point - 128);
  return c;
}

inline ActivationCoding coding_for_params(float scale, std::int32_t zero_point) {
  ActivationCoding c;
  c.params = {scale, zero_point};
  c.inv = 1.0f / scale;
  c.offset = static_cast<float>(zero_point - 128);
  return c;
}

// (x * inv rounded half away from zero) + offset, limited to [-127, 127].
inline std::int8_t code_half_away(float x, const ActivationCoding& c) {
  const float product = x * c.inv;
  const float q = std::round(product) + c.offset;
  return static_cast<std::int8_t>(std::fmin(std::fmax(q, -127.0f), 127.0f));
}

// Steps shared with the layer drivers, through the tier's widest pass. The range includes 0 and passes
// NaNs over; the fp16 forms take n a multiple of 8. store_codes_fp16 writes the fused-form codes
// saturated to [-128, 127] with no -127 floor.
void activation_range(const float* x, std::int32_t n, float* lo, float* hi);
void activation_range_fp16(const Half* x, std::int32_t n, float* lo, float* hi);
void store_codes_fp16(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c);

// The 8-lane forms, used on every tier. quantize_transposed8 and its fp16 form code the 4 x 4 blocks
// left outside the 16-lane pass (rows16 x cols16, none when both are 0) and the remaining values; the
// fp16 form takes rows and cols multiples of 4.
void quantize_range8(const float* x, std::int32_t n, float* lo, float* hi);
void quantize_range8_fp16(const Half* x, std::int32_t n, float* lo, float* hi);
void quantize_store8(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c);
void store_codes8_fp16(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c);
void quantize_transposed8(const float* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                          std::int32_t cols16, std::int8_t* out, const ActivationCoding& c);
void quantize_transposed8_fp16(const Half* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                               std::int32_t cols16, std::int8_t* out, const ActivationCoding& c);

// The 16-lane forms, used by tier 140.
void quantize_range16(const float* x, std::int32_t n, float* lo, float* hi);
void quantize_range16_fp16(const Half* x, std::int32_t n, float* lo, float* hi);
void quantize_store16(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c);
void store_codes16_fp16(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c);
void quantize_transposed16(const float* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                           std::int32_t cols16, std::int8_t* out, const ActivationCoding& c);
void quantize_transposed16_fp16(const Half* x, std::int32_t cols, std::int32_t rows, std::int32_t rows16,
                                std::int32_t cols16, std::int8_t* out, const ActivationCoding& c);

// The transposed codes of a whole R x C map: the 8-lane form alone (tiers 120 and 130), or the
// 16-lane pass over the largest 16 x 16-divisible part and the 8-lane form for the rest (tier 140).
void quantize_transposed_avx2(const float* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                              const ActivationCoding& c);
void quantize_transposed_avx512(const float* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                const ActivationCoding& c);
// The same for half-precision maps (rows and cols multiples of 4), in the fused form.
void quantize_transposed_fp16_avx2(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                   const ActivationCoding& c);
void quantize_transposed_fp16_avx512(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                     const ActivationCoding& c);

// The tier record's entries for these passes (tier_kernels.hpp).
using ActivationRangeFn = void (*)(const float* x, std::int32_t n, float* lo, float* hi);
using ActivationRangeFp16Fn = void (*)(const Half* x, std::int32_t n, float* lo, float* hi);
using ActivationCodesFn = void (*)(const float* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c);
using TransposedCodesFn = void (*)(const float* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                   const ActivationCoding& c);
using ActivationCodesFp16Fn = void (*)(const Half* x, std::int32_t n, std::int8_t* out, const ActivationCoding& c);
using TransposedCodesFp16Fn = void (*)(const Half* x, std::int32_t cols, std::int32_t rows, std::int8_t* out,
                                       const ActivationCoding& c);

}  // namespace qm_engine::native
