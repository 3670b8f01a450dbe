#pragma once
/* The FastEnhancer session wrapper: plain function entry points over ONNX Runtime that run a
 * streaming model with `wav_in`/`wav_out` and numbered `cache_in_N`/`cache_out_N` tensors.
 * Failures come back as null or -1; the text of the last failure of fe_create or fe_process is kept
 * per thread and read with fe_last_error. A handle is used by one thread at a time. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FastEnhancerSession FastEnhancerSession;

/* execution_provider: 0 CPU, 1 DirectML (device_id is the adapter index; ignored for the CPU). */
FastEnhancerSession* fe_create(const char* model_path, int32_t execution_provider, int32_t device_id,
                               int32_t verbose);
/* Samples per model run; -1 for a null handle. */
int32_t fe_hop_size(const FastEnhancerSession* handle);
/* Runs sample_count / hop chunks; returns sample_count, or -1 with the last error set. */
int32_t fe_process(FastEnhancerSession* handle, const float* input, int32_t sample_count, float* output);
/* Floats in the state block; -1 for a null handle. */
int32_t fe_state_size(const FastEnhancerSession* handle);
void fe_get_state(const FastEnhancerSession* handle, float* destination);
void fe_set_state(FastEnhancerSession* handle, const float* source);
void fe_destroy(FastEnhancerSession* handle);
/* The calling thread's last error, empty when there is none. */
const char* fe_last_error(void);

#ifdef __cplusplus
}
#endif
