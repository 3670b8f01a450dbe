#pragma once
// run_frame: the whole network once, from 320 new samples at 48 kHz to 320 enhanced samples, with
// the process-wide weights and the working and recurrent state. Not reentrant: one frame at a time
// per process.
#include "qm-engine/high_quality/model.hpp"
#include "qm-engine/high_quality/state.hpp"

namespace qm_engine::native {

inline constexpr int kFrameSamples = 320;

// Writes all 320 samples of out. The state must come from alloc_state (windows built, Winograd
// scratch bound) and a tier must be chosen.
void run_frame(FeMediumState& state, const FeMediumModel& model, const float* in, float* out);

}  // namespace qm_engine::native
