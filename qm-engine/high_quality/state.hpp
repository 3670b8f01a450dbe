#pragma once
// FeMediumState: the engine's one block of working and recurrent memory.
//
// Activation maps are channels x positions (positions along frequency). Memory order is
// position-major unless a stage says otherwise: element (position p, channel c) of a map with C
// channels at p * C + c; channel-major maps hold element (c, p) at c * P + p.
//
// Recurrent regions: history, overlap_tail, gru_hidden. The windows are built once; everything else
// is fully written in each frame before it is read.
#include <cstddef>
#include <cstdint>

#include "qm-engine/high_quality/half.hpp"

namespace qm_engine::native {

inline constexpr std::size_t kStateBytes = 432384;
inline constexpr std::size_t kStateAlign = 64;

// The attention stage's sub-buffers (122,400 bytes of the 122,880-byte region).
struct AttentionBuffers {
  float qkv_f32[15552];        // 72 positions x 216
  float softmax_row[72];
  float head_concat[5184];     // 72 x 72
  std::int8_t qkv_s8[15552];
  std::int8_t q_packed[5760];
  std::int8_t k_packed[5760];
  std::int8_t v_packed[6912];
  std::int8_t probs_s8[5184];  // 72 x 72
};

// The Winograd convolutions' view of the same region: the int32 products of the four transformed
// matrices at its start, the int8 transformed inputs after them.
struct WinogradBuffers {
  std::int32_t products[24576];  // 98,304 bytes
  std::int8_t inputs[24576];
};

inline constexpr std::size_t kWinogradInputsOffset = 98304;

union AttentionScratch {
  AttentionBuffers attention;
  WinogradBuffers winograd;
  unsigned char bytes[122880];
};

struct alignas(kStateAlign) FeMediumState {
  float history[704];           // input samples before the current 320; recurrent
  float overlap_tail[704];      // overlap-add remainder for the next frame; recurrent
  float analysis_window[1024];
  float synthesis_window[1024];
  float frame_buffer[1024];     // analysis frame; then the mask (512 re, 512 im); then the output frame
  float masked_re[512];
  float masked_im[512];
  float act_a[12288];           // up to 96 x 128
  float act_b[12288];
  Half skip0[12288];            // patch encoder output after SiLU, 96 x 128 position-major
  Half skip1[12288];            // encoder conv 1 output
  Half skip2[12288];            // encoder conv 2 output
  Half skip3[12288];            // encoder conv 3 output
  AttentionScratch attention_scratch;
  Half gru_hidden[4][5184];     // one 72 x 72 hidden state per block; recurrent
  std::int8_t scratch1[24576];  // quantised activations of the current layer (up to 192 x 128)
  std::int32_t scratch2[5184];  // attention int32 working area (72 x 72)
  float spectrum_re[512];       // compressed spectrum, bins 0..511
  float spectrum_im[512];
};

// Bytes that the reset after warm-up zeroes from the start of the state: history and overlap_tail.
inline constexpr std::size_t kStreamStateBytes = 5632;

static_assert(sizeof(AttentionBuffers) == 122400);
static_assert(offsetof(AttentionBuffers, softmax_row) == 62208);
static_assert(offsetof(AttentionBuffers, head_concat) == 62496);
static_assert(offsetof(AttentionBuffers, qkv_s8) == 83232);
static_assert(offsetof(AttentionBuffers, q_packed) == 98784);
static_assert(offsetof(AttentionBuffers, k_packed) == 104544);
static_assert(offsetof(AttentionBuffers, v_packed) == 110304);
static_assert(offsetof(AttentionBuffers, probs_s8) == 117216);
static_assert(offsetof(WinogradBuffers, inputs) == kWinogradInputsOffset);
static_assert(sizeof(WinogradBuffers) == 122880);
static_assert(sizeof(AttentionScratch) == 122880);

static_assert(offsetof(FeMediumState, history) == 0);
static_assert(offsetof(FeMediumState, overlap_tail) == 2816);
static_assert(offsetof(FeMediumState, analysis_window) == 5632);
static_assert(offsetof(FeMediumState, synthesis_window) == 9728);
static_assert(offsetof(FeMediumState, frame_buffer) == 13824);
static_assert(offsetof(FeMediumState, masked_re) == 17920);
static_assert(offsetof(FeMediumState, masked_im) == 19968);
static_assert(offsetof(FeMediumState, act_a) == 22016);
static_assert(offsetof(FeMediumState, act_b) == 71168);
static_assert(offsetof(FeMediumState, skip0) == 120320);
static_assert(offsetof(FeMediumState, skip1) == 144896);
static_assert(offsetof(FeMediumState, skip2) == 169472);
static_assert(offsetof(FeMediumState, skip3) == 194048);
static_assert(offsetof(FeMediumState, attention_scratch) == 218624);
static_assert(offsetof(FeMediumState, gru_hidden) == 341504);
static_assert(offsetof(FeMediumState, scratch1) == 382976);
static_assert(offsetof(FeMediumState, scratch2) == 407552);
static_assert(offsetof(FeMediumState, spectrum_re) == 428288);
static_assert(offsetof(FeMediumState, spectrum_im) == 430336);
static_assert(sizeof(FeMediumState) == kStateBytes);
static_assert(alignof(FeMediumState) == kStateAlign);
static_assert(sizeof(FeMediumState::gru_hidden) == 41472);
static_assert(offsetof(FeMediumState, analysis_window) == kStreamStateBytes);

// One zero-filled, 64-byte aligned state block, or null when memory is short. Only the memory: the
// engine's start builds the windows and binds the scratch pointers.
FeMediumState* alloc_state_block();
void free_state_block(FeMediumState* state);

// The Winograd convolutions' two scratch areas inside a state: the start of attention_scratch and
// the point 98,304 bytes after it.
inline std::int32_t* winograd_products(FeMediumState& s) { return s.attention_scratch.winograd.products; }
inline std::int8_t* winograd_inputs(FeMediumState& s) { return s.attention_scratch.winograd.inputs; }

}  // namespace qm_engine::native
