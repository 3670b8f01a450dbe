#pragma once
// The plain function entry points of an AEC3 echo canceller instance, as a table. The echo front end
// calls through the table; the engines library fills it with the real canceller (qm_engine::aec3_api),
// tests with fakes.
#include <cstdint>

// One echo canceller instance; opaque to its callers.
struct Aec3Instance;

namespace qm_core {

// Result codes of `process`.
inline constexpr std::int32_t kAec3Done = 0;
inline constexpr std::int32_t kAec3BadArguments = -1;
inline constexpr std::int32_t kAec3NotFinite = -2;
inline constexpr std::int32_t kAec3LibraryFailed = -3;

// Frames are 10 ms at 48 kHz, one channel each side.
inline constexpr std::int32_t kAec3FrameSamples = 480;

struct Aec3Api {
  // A new instance, or null when anything fails.
  Aec3Instance* (*create)();
  // One frame of speaker reference and microphone in, the echo-free microphone frame out.
  std::int32_t (*process)(Aec3Instance* instance, const float* reference, const float* mic, float* result,
                          std::int32_t count);
  // Null is ignored.
  void (*destroy)(Aec3Instance* instance);
};

}  // namespace qm_core
