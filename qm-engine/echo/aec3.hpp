#pragma once
// The shim over WebRTC's AEC3 echo canceller: 48 kHz, one channel each side, 480-sample frames of floats
// in [-1, 1]. Every failure inside comes back as a null instance or a negative code (see qm-core/aec3_api.hpp).
#include <cstdint>

#include "qm-core/aec3_api.hpp"

extern "C" {

// A new canceller with the default AEC3 configuration, or null.
Aec3Instance* aec3_create(void);

// 0 done; -1 count other than 480 or a null pointer; -2 a sample that is not finite (result untouched);
// -3 the library failed. Inputs beyond +-1 are clipped; the result is within [-1, 1].
std::int32_t aec3_process(Aec3Instance* instance, const float* reference, const float* mic, float* result,
                          std::int32_t count);

// Releases an instance; null is ignored.
void aec3_destroy(Aec3Instance* instance);
}

namespace qm_engine {

// The table of the three entry points above, for the echo front end.
const qm_core::Aec3Api& aec3_api();

}  // namespace qm_engine
