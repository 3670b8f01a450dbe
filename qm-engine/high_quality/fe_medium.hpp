#pragma once
// The high-quality engine's whole outside surface: one process-wide network instance behind three
// plain function entry points.
//
//   fe_medium_init(blob, len)  0 ready, -1 failure. Keeps pointers into blob: it must stay alive and
//                              unchanged until fe_medium_destroy. Sets flush-to-zero and
//                              denormals-are-zero on the calling thread. A second call while
//                              initialised returns 0 and does nothing.
//   fe_medium_process(in, out) one frame of 320 samples at 48 kHz; nothing (out untouched) when not
//                              initialised. Needs about 21 KB of stack beyond the caller's own.
//   fe_medium_destroy()        frees the state and the owned weight regions; harmless when repeated.
//
// No entry point locks: callers serialise init and destroy, and frames come from one thread at a time.
#include <cstdint>

#include "qm-engine/high_quality/state.hpp"

extern "C" {
std::int32_t fe_medium_init(const std::uint8_t* blob, std::int32_t len);
void fe_medium_process(const float* in, float* out);
void fe_medium_destroy();
}

namespace qm_engine::native {

// Frames of silence run at init before the recurrent state is reset.
inline constexpr int kWarmupFrames = 128;

// The process-wide state (null while uninitialised).
extern FeMediumState* FE_MEDIUM_STATE;

// A zero-filled state with its FFT kernels chosen, windows built and Winograd scratch bound; null
// when memory is short.
FeMediumState* alloc_state();

// Locks [data, data + bytes) in physical memory; the result is returned for information only.
bool lock_pages(const void* data, std::size_t bytes);

}  // namespace qm_engine::native
