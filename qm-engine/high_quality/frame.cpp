#include "qm-engine/high_quality/frame.hpp"

#include <immintrin.h>

#include <cmath>

#include "qm-engine/high_quality/attention.hpp"
#include "qm-engine/high_quality/gru.hpp"
#include "qm-engine/high_quality/linear_layer.hpp"
#include "qm-engine/high_quality/mask_decoder.hpp"
#include "qm-engine/high_quality/patch_encoder.hpp"
#include "qm-engine/high_quality/pointwise.hpp"
#include "qm-engine/high_quality/stft.hpp"
#include "qm-engine/high_quality/winograd.hpp"

namespace qm_engine::native {
namespace {

constexpr std::int32_t kPositions = 128;  // frequency positions of the encoder and decoder
constexpr std::int32_t kBlockPositions = 72;
constexpr std::int32_t kChannels = 96;

void prefetch_skip(const Half* skip) {
  const char* p = reinterpret_cast<const char*>(skip);
  for (int i = 0; i < 256; i += 64) _mm_prefetch(p + i, _MM_HINT_T0);
}

// Y = X * M per bin, M read from frame_buffer (512 real parts, then 512 imaginary parts).
void apply_mask(FeMediumState& s) {
  const float* mre = s.frame_buffer;
  const float* mim = s.frame_buffer + kStftBins;
  for (int k = 0; k < kStftBins; ++k) {
    const float xr = s.spectrum_re[k];
    const float xi = s.spectrum_im[k];
    s.masked_re[k] = std::fma(xr, mre[k], -(xi * mim[k]));
    s.masked_im[k] = std::fma(xr, mim[k], xi * mre[k]);
  }
}

}  // namespace

void run_frame(FeMediumState& s, const FeMediumModel& m, const float* in, float* out) {
  float* A = s.act_a;
  float* B = s.act_b;
  std::int8_t* q = s.scratch1;
  alignas(64) float gru_out[kBlockPositions * kBlockPositions];

  // Encoder: spectrum to 96 channels at 128 positions, three kernel-3 convolutions with skip copies.
  // The ranges of the skip copies, as their writers report them, stand for the range passes of their
  // readers below.
  stft_analyze(s, in);
  patch_encode(m.patch_encoder, s.spectrum_re, A, kStftBins, kPatchStride);
  ValueRange skip_range[4];
  skip_range[0] = half_range(silu_to_fp16(A, kPositions * kChannels, s.skip0));
  skip_range[1] = half_range(winograd_conv3_skip(m.encoder_conv[0], A, B, s.skip1, kPositions));
  skip_range[2] = half_range(winograd_conv3_skip(m.encoder_conv[1], B, A, s.skip2, kPositions));
  skip_range[3] = half_range(winograd_conv3_skip(m.encoder_conv[2], A, B, s.skip3, kPositions));

  // 128 frequency positions down to 72 (read from the half-precision copy), then 96 to 72 channels.
  const LinearLayer& down = m.freq_down;
  qlinear_half(kChannels, down.out, down.in, s.skip3, down.weights, down.weight_scales, down.row_sums, nullptr, B,
               down.out, q, &skip_range[3]);
  pointwise_conv(m.encoder_pointwise, B, A, kBlockPositions, q);

  // The dual-path blocks: GRU over time, post-GRU linear (residual), attention over frequency.
  for (int b = 0; b < 4; ++b) {
    const GruAttentionBlock& block = m.blocks[b];
    gru_forward(block, A, s.gru_hidden[b], gru_out, kBlockPositions, q);
    linear_residual(kBlockPositions, kBlockPositions, kBlockPositions, gru_out, block.post_gru, A, kBlockPositions, q);
    if (block.use_positional && block.positional) add_in_place(A, block.positional, kBlockPositions * kBlockPositions);
    attention_forward(block.qkv, block.out_proj, A, A, s.attention_scratch.attention, kBlockPositions, q, s.scratch2);
  }

  // Back to 128 positions and 96 channels; decoder stages with skips 3, 2, 1; final join with skip 0.
  const LinearLayer& up = m.freq_up;
  qlinear(kBlockPositions, up.out, up.in, A, up.weights, up.weight_scales, up.row_sums, nullptr, B, up.out, q);
  pointwise_conv(m.decoder_pointwise, B, A, kPositions, q);
  const Half* stage_skips[3] = {s.skip3, s.skip2, s.skip1};
  ValueRange decoded;  // the range of A when the last convolution wrote it
  for (int st = 0; st < 3; ++st) {
    prefetch_skip(stage_skips[st]);
    concat_pointwise_conv(m.decoder_stage_pointwise[st], A, stage_skips[st], B, kPositions, q,
                          {st > 0 ? &decoded : nullptr, &skip_range[3 - st]});
    decoded = winograd_conv3(m.decoder_stage_conv[st], B, A, kPositions);
  }
  prefetch_skip(s.skip0);
  concat_pointwise_conv(m.final_pointwise, A, s.skip0, B, kPositions, q, {&decoded, &skip_range[0]});

  // Complex mask, masking, synthesis.
  mask_decode(m.mask_decoder, B, s.frame_buffer, kPositions);
  apply_mask(s);
  stft_synthesize(s, out);
}

}  // namespace qm_engine::native
