#pragma once
// The per-tier code of the network, bound once: one constant record per instruction-set tier holds every
// entry point whose member depends on the tier, and the chosen tier (simd_tier.hpp) points at one of them.
// Each record lives in its tier's file (tier_avx2.cpp, tier_avxvnni.cpp, tier_avx512vnni.cpp) beside the
// members it binds.
#include <cstdint>

#include "qm-engine/high_quality/attention.hpp"
#include "qm-engine/high_quality/fft.hpp"
#include "qm-engine/high_quality/gru.hpp"
#include "qm-engine/high_quality/mask_decoder.hpp"
#include "qm-engine/high_quality/qgemm.hpp"
#include "qm-engine/high_quality/qgemm_fused.hpp"
#include "qm-engine/high_quality/quant_coding.hpp"
#include "qm-engine/high_quality/winograd_passes.hpp"

namespace qm_engine::native {

inline constexpr std::int32_t kTierNone = 0;
inline constexpr std::int32_t kTierAvx2 = 120;
inline constexpr std::int32_t kTierAvxVnni = 130;
inline constexpr std::int32_t kTierAvx512Vnni = 140;

// The element-wise passes: 8 lanes on tiers 120 and 130, 16 on tier 140 where the shape allows.
struct ElementwisePasses {
  ActivationRangeFn activation_range;              // lowest and highest activation
  ActivationRangeFp16Fn activation_range_fp16;     // the same over half-precision activations
  ActivationCodesFn activation_codes;              // activation codes in place order
  TransposedCodesFn transposed_codes;              // activation codes of a map, transposed
  WinogradInputAbsmaxFn winograd_input_absmax;     // Winograd input transform: the four ranges
  WinogradInputQuantizeFn winograd_input_quantize; // Winograd input transform: the four code matrices
  WinogradOutputFn winograd_output;                // Winograd output transform with bias and SiLU
  SoftmaxInt8Fn softmax_int8;                      // attention rows to int8 probabilities
  ActivationCodesFp16Fn activation_codes_fp16;     // codes of half-precision activations, no -127 floor
  TransposedCodesFp16Fn transposed_codes_fp16;     // codes of a half-precision map, transposed
  MaskDecode96x2Fn mask_decode_96x2;               // the mask decoder at the engine's geometry
};

// The 8-lane passes, which every tier can run: tiers 120 and 130 bind them, and they serve before a tier
// is chosen.
inline constexpr ElementwisePasses EIGHT_LANE_PASSES{
    .activation_range = quantize_range8,
    .activation_range_fp16 = quantize_range8_fp16,
    .activation_codes = quantize_store8,
    .transposed_codes = quantize_transposed_avx2,
    .winograd_input_absmax = winograd_input_absmax8,
    .winograd_input_quantize = winograd_input_quantize8,
    .winograd_output = winograd_output8,
    .softmax_int8 = softmax_int8_avx2,
    .activation_codes_fp16 = store_codes8_fp16,
    .transposed_codes_fp16 = quantize_transposed_fp16_avx2,
    .mask_decode_96x2 = mask_decode_96x2_avx2,
};

struct TierKernels {
  const char* name;    // "avx2", "avxvnni", "avx512vnni"
  std::int32_t code;   // 120, 130, 140
  QgemmI32Fn qgemm_i32;                // exact int8 sums (Winograd products, attention probabilities x V)
  QgemmF32Fn qgemm_f32;                // int8 product to float, optional SiLU (pointwise convolutions)
  QgemmF32AddFn qgemm_f32_add;         // int8 product added to a float residual (linear layers)
  QgemmF32AbsmaxFn qgemm_f32_absmax;   // int8 product to float with its largest magnitude (projections)
  GruStepFn gru_step;                  // one GRU step over a group of positions
  QkScoresFn qk_scores;                // attention scores at depth 20
  RfftForwardFn fft_forward;           // 1024-point real FFT pair of the short-time transform
  RfftInverseFn fft_inverse;
  ElementwisePasses passes;            // the element-wise passes at the tier's lane width
};

extern const TierKernels AVX2_KERNELS;
extern const TierKernels AVXVNNI_KERNELS;
extern const TierKernels AVX512VNNI_KERNELS;
extern const TierKernels AVXVNNI_EVEX_KERNELS;  // test build of tier 130 (target.hpp); only in test binaries

// The record of a tier code (120, 130, 140); null for any other code.
const TierKernels* kernels_for_tier(std::int32_t code);

}  // namespace qm_engine::native
