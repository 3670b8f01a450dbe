#pragma once
// The slice of the ONNX Runtime C API the wrapper uses, declared from its binary interface, and the
// process-wide loader that finds the library with dlopen and asks it for the API table once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm-core/result.hpp"

extern "C" {
struct OrtApi;
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtRunOptions;

struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)(void);
};
}

namespace qm_engine::ort {

inline constexpr std::uint32_t kApiVersion = 23;

// Enumeration values of the C API.
inline constexpr int kLoggingVerbose = 0;
inline constexpr int kLoggingWarning = 2;
inline constexpr int kLoggingError = 3;
inline constexpr int kExecutionSequential = 0;
inline constexpr int kGraphOptimizationAll = 99;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kElementFloat = 1;

// The entries of the API table this program calls, each read from its fixed slot.
struct Api {
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int logging_level, const char* log_id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_count, const char* const* output_names, std::size_t output_count,
                    OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions*, int mode);
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions*);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int);
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int);
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                                               const std::int64_t* shape, std::size_t shape_len, int element_type,
                                               OrtValue** out);
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t dims_len);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseEnv)(OrtEnv*);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTypeInfo)(OrtTypeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key, const char* value);
  OrtStatus* (*GetExecutionProviderApi)(const char* provider_name, std::uint32_t version, const void** provider_api);

  // Reads every entry from the table the runtime returned.
  static Api from_table(const OrtApi* table);

  // Null for success; otherwise the runtime's message, with the status released.
  qm_core::Status check(OrtStatus* status) const;
};

// The DirectML provider's first entry (slot 0 of its table).
using AppendDmlProvider = OrtStatus* (*)(OrtSessionOptions*, int device_id);

// One loaded runtime: the library found among the candidate paths and the API table it gave for
// version 23. The table is asked for once, on first use, and the answer (or the failure text) kept.
class Runtime {
 public:
  explicit Runtime(std::vector<std::string> library_paths);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The API table, or the text that every session creation reports instead.
  qm_core::Result<const Api*> api();

 private:
  void load();

  std::vector<std::string> library_paths_;
  std::once_flag once_;
  Api api_{};
  std::string error_;
};

// Where the program looks for the library: "libonnxruntime.so.1" in the program's own folder, then, for a
// copy that is not installed (a build tree), the cache folder fixed at build time.
std::vector<std::string> default_library_paths();
// The same for a program in `program_folder` (none: its folder is unknown).
std::vector<std::string> library_paths_for(const std::optional<std::filesystem::path>& program_folder);

// The runtime every session of this process uses; the library stays loaded until the process ends.
Runtime& process_runtime();

}  // namespace qm_engine::ort
