// A stand-in for an ONNX Runtime too old for API version 23: its base entry answers null.
#include <cstdint>

#include "qm-engine/standard/ort_api.hpp"

namespace {
int get_api_calls = 0;

const OrtApi* get_api(std::uint32_t) {
  ++get_api_calls;
  return nullptr;
}
const char* version_string() { return "1.9.0"; }

const OrtApiBase base{get_api, version_string};
}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() { return &base; }
extern "C" __attribute__((visibility("default"))) int fake_get_api_calls() { return get_api_calls; }
