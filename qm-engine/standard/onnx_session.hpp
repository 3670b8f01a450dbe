#pragma once
// The C++ side of the FastEnhancer session wrapper: its entry points as one table, so that the
// standard engine and the calibration can be run against a fake, and session creation over a
// chosen runtime.
#include <cstdint>

#include "qm-engine/standard/fe_api.h"
#include "qm-engine/standard/ort_api.hpp"

namespace qm_engine {

// The wrapper's entry points, in the order of fe_api.h.
struct FeApi {
  decltype(&fe_create) create;
  decltype(&fe_hop_size) hop_size;
  decltype(&fe_process) process;
  decltype(&fe_state_size) state_size;
  decltype(&fe_get_state) get_state;
  decltype(&fe_set_state) set_state;
  decltype(&fe_destroy) destroy;
  decltype(&fe_last_error) last_error;
};

// The real entry points over ONNX Runtime.
const FeApi& onnx_fe_api();

// fe_create over the given runtime instead of the process-wide one (fe_create uses process_runtime()).
FastEnhancerSession* fe_create_on(ort::Runtime& runtime, const char* model_path, std::int32_t execution_provider,
                                  std::int32_t device_id, std::int32_t verbose);

}  // namespace qm_engine
