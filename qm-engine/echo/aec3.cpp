#include "qm-engine/echo/aec3.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/audio/echo_control.h"
#include "modules/audio_processing/audio_buffer.h"
#include "rtc_base/logging.h"

// Newer WebRTC releases make an echo controller for an `Environment` (a 4-argument `Create`); the
// release in Debian's libtgowt-dev has neither.
#ifndef QM_AEC3_HAS_ENVIRONMENT
#if __has_include("api/environment/environment.h")
#define QM_AEC3_HAS_ENVIRONMENT 1
#else
#define QM_AEC3_HAS_ENVIRONMENT 0
#endif
#endif
#if QM_AEC3_HAS_ENVIRONMENT
#include "api/environment/environment.h"
#include "api/environment/environment_factory.h"
#endif

namespace {

constexpr int kRate = 48000;
constexpr float kScale = 32768.0f;

// WebRTC logs to standard error by default; the application has its own log.
void silence_library_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
  });
}

float to_library(float v) {
  if (v > 1.0f) return kScale;
  if (v < -1.0f) return -kScale;
  return v * kScale;
}

}  // namespace

// Members are destroyed in reverse order: capture buffer, render buffer, echo controller, environment.
struct Aec3Instance {
#if QM_AEC3_HAS_ENVIRONMENT
  webrtc::Environment environment = webrtc::CreateEnvironment();
#endif
  std::unique_ptr<webrtc::EchoControl> controller;
  webrtc::AudioBuffer render{kRate, 1, kRate, 1, kRate, 1};
  webrtc::AudioBuffer capture{kRate, 1, kRate, 1, kRate, 1};
};

extern "C" {

Aec3Instance* aec3_create(void) {
  try {
    silence_library_logging();
    auto instance = std::make_unique<Aec3Instance>();
    webrtc::EchoCanceller3Config config;
    webrtc::EchoCanceller3Factory factory(config);
#if QM_AEC3_HAS_ENVIRONMENT
    instance->controller = factory.Create(instance->environment, kRate, 1, 1);
#else
    instance->controller = factory.Create(kRate, 1, 1);
#endif
    if (!instance->controller) return nullptr;
    return instance.release();
  } catch (...) {
    return nullptr;
  }
}

std::int32_t aec3_process(Aec3Instance* h, const float* r, const float* m, float* o, std::int32_t n) {
  if (n != qm_core::kAec3FrameSamples || h == nullptr || r == nullptr || m == nullptr || o == nullptr)
    return qm_core::kAec3BadArguments;
  // All samples are checked before any is written, so a rejected frame leaves no trace.
  for (std::int32_t i = 0; i < n; ++i)
    if (!std::isfinite(r[i]) || !std::isfinite(m[i])) return qm_core::kAec3NotFinite;
  try {
    float* render = h->render.channels()[0];
    float* capture = h->capture.channels()[0];
    for (std::int32_t i = 0; i < n; ++i) {
      render[i] = to_library(r[i]);
      capture[i] = to_library(m[i]);
    }
    h->render.SplitIntoFrequencyBands();
    h->capture.SplitIntoFrequencyBands();
    h->controller->AnalyzeRender(&h->render);
    h->controller->AnalyzeCapture(&h->capture);
    h->controller->ProcessCapture(&h->capture, /*level_change=*/false);
    h->capture.MergeFrequencyBands();
    const float* result = h->capture.channels_const()[0];
    for (std::int32_t j = 0; j < n; ++j) o[j] = std::clamp(result[j] * (1.0f / kScale), -1.0f, 1.0f);
    return qm_core::kAec3Done;
  } catch (...) {
    return qm_core::kAec3LibraryFailed;
  }
}

void aec3_destroy(Aec3Instance* instance) { delete instance; }

}  // extern "C"

namespace qm_engine {

const qm_core::Aec3Api& aec3_api() {
  static const qm_core::Aec3Api api{aec3_create, aec3_process, aec3_destroy};
  return api;
}

}  // namespace qm_engine
