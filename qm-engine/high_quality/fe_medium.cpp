/*
 * Brings up one process-wide engine instance. fe_medium_init sets the FPU modes, picks a SIMD
 * tier, loads weights from the caller's blob, prepares the state, pins memory and runs silent
 * frames. fe_medium_process then runs frames on that state, and fe_medium_destroy releases both.
 * FE_MEDIUM_STATE doubles as the initialised flag, and all three entry points share
 * FE_MEDIUM_MODEL.
 */
#include "qm-engine/high_quality/fe_medium.hpp"

#include <sys/mman.h>
#include <xmmintrin.h>

#include <cstring>

#include "qm-engine/high_quality/fft.hpp"
#include "qm-engine/high_quality/frame.hpp"
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/stft.hpp"
#include "qm-engine/high_quality/winograd.hpp"

namespace qm_engine::native {

FeMediumState* FE_MEDIUM_STATE = nullptr;

FeMediumState* alloc_state() {
  FeMediumState* state = alloc_state_block();
  if (!state) return nullptr;
  fft_tables_init();
  stft_init(*state);
  bind_winograd_scratch(*state);
  return state;
}

// Returns false without calling mlock for a null pointer or zero length; callers here ignore the
// result, so a failed lock never fails init.
bool lock_pages(const void* data, std::size_t bytes) { return data && bytes && mlock(data, bytes) == 0; }

namespace {

// These are MXCSR bits: flush-to-zero is bit 15 and denormals-are-zero is bit 6.
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x40;

void lock_model_regions(const FeMediumModel& m) {
  lock_pages(m.int8_weights.data, m.int8_weights.bytes);
  lock_pages(m.weight_scales.data, m.weight_scales.bytes);
  lock_pages(m.row_sums.data, m.row_sums.bytes);
  lock_pages(m.winograd_weights.data, m.winograd_weights.bytes);
  lock_pages(m.winograd_scales.data, m.winograd_scales.bytes);
  lock_pages(m.packed_f32.data, m.packed_f32.bytes);
}

void warm_up(FeMediumState& state) {
  const float silence[kFrameSamples] = {};
  float dropped[kFrameSamples];
  // Outputs go to dropped and are discarded, since only the change to the state matters.
  for (int i = 0; i < kWarmupFrames; ++i) run_frame(state, FE_MEDIUM_MODEL, silence, dropped);
  // Only the recurrent regions carry anything into the next frame.
  std::memset(state.gru_hidden, 0, sizeof state.gru_hidden);
  std::memset(&state, 0, kStreamStateBytes);
}

}  // namespace
}  // namespace qm_engine::native

using namespace qm_engine::native;

extern "C" std::int32_t fe_medium_init(const std::uint8_t* blob, std::int32_t len) {
  // This is checked before the arguments, so a repeated call returns 0 even with a null blob.
  if (FE_MEDIUM_STATE) return 0;
  if (!blob || len <= 0) return -1;
  _mm_setcsr(_mm_getcsr() | kFlushToZero);
  _mm_setcsr(_mm_getcsr() | kDenormalsAreZero);
  if (select_tier() != 0) return -1;
  // Weights are freed on both failure paths, so a later init starts from nothing.
  if (load_weights(FE_MEDIUM_MODEL, blob, static_cast<std::uint32_t>(len)) != 0) {
    free_weights(FE_MEDIUM_MODEL);
    return -1;
  }
  FeMediumState* state = alloc_state();
  if (!state) {
    free_weights(FE_MEDIUM_MODEL);
    return -1;
  }
  FE_MEDIUM_STATE = state;
  lock_pages(blob, static_cast<std::size_t>(len));
  lock_model_regions(FE_MEDIUM_MODEL);
  lock_pages(state, sizeof(FeMediumState));
  warm_up(*state);
  return 0;
}

extern "C" void fe_medium_process(const float* in, float* out) {
  if (!FE_MEDIUM_STATE) return;
  run_frame(*FE_MEDIUM_STATE, FE_MEDIUM_MODEL, in, out);
}

extern "C" void fe_medium_destroy() {
  if (FE_MEDIUM_STATE) {
    free_state_block(FE_MEDIUM_STATE);
    FE_MEDIUM_STATE = nullptr;
  }
  // Reached even when no state exists, so destroy after a failed or repeated init still clears the
  // weights.
  free_weights(FE_MEDIUM_MODEL);
}
