/*
 * Loads the ONNX Runtime shared library while the program runs and turns its C API table into the
 * typed function pointers of Api. Runtime::api runs load at most once; load opens the first usable
 * candidate path, asks it for API version kApiVersion through OrtGetApiBase, and on any failure
 * keeps only a message in error_, which every later call returns. Api::from_table copies fixed
 * slots of the returned table, and Api::check turns a returned status into a qm_core::Status.
 * process_runtime keeps one Runtime, built from default_library_paths, for the whole process.
 */
#include "qm-engine/standard/ort_api.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "qm-core/installed_copy.hpp"

#ifndef QM_ORT_CACHE_LIBRARY
#error "QM_ORT_CACHE_LIBRARY must name the cached libonnxruntime.so.1"
#endif

namespace qm_engine::ort {
namespace {

using AnyFunction = void (*)();

template <class F>
void read_slot(const AnyFunction* slots, std::size_t index, F& out) {
  // Each slot is stored as a generic function pointer and only cast back to the type declared for
  // it in Api, so a wrong slot number or signature fails only when the entry is called.
  out = reinterpret_cast<F>(slots[index]);
}

}  // namespace

// The table is read as an array of function pointers, so entry n of the API sits at s[n].
Api Api::from_table(const OrtApi* table) {
  // The table only ever grows, so these slot numbers hold for every release that offers version 23.
  const auto* s = reinterpret_cast<const AnyFunction*>(table);
  Api a{};
  read_slot(s, 2, a.GetErrorMessage);
  read_slot(s, 3, a.CreateEnv);
  read_slot(s, 7, a.CreateSession);
  read_slot(s, 9, a.Run);
  read_slot(s, 10, a.CreateSessionOptions);
  read_slot(s, 13, a.SetSessionExecutionMode);
  read_slot(s, 17, a.DisableMemPattern);
  read_slot(s, 23, a.SetSessionGraphOptimizationLevel);
  read_slot(s, 24, a.SetIntraOpNumThreads);
  read_slot(s, 25, a.SetInterOpNumThreads);
  read_slot(s, 30, a.SessionGetInputCount);
  read_slot(s, 31, a.SessionGetOutputCount);
  read_slot(s, 33, a.SessionGetInputTypeInfo);
  read_slot(s, 34, a.SessionGetOutputTypeInfo);
  read_slot(s, 36, a.SessionGetInputName);
  read_slot(s, 37, a.SessionGetOutputName);
  read_slot(s, 49, a.CreateTensorWithDataAsOrtValue);
  read_slot(s, 55, a.CastTypeInfoToTensorInfo);
  read_slot(s, 60, a.GetTensorElementType);
  read_slot(s, 61, a.GetDimensionsCount);
  read_slot(s, 62, a.GetDimensions);
  read_slot(s, 69, a.CreateCpuMemoryInfo);
  read_slot(s, 76, a.AllocatorFree);
  read_slot(s, 78, a.GetAllocatorWithDefaultOptions);
  read_slot(s, 92, a.ReleaseEnv);
  read_slot(s, 93, a.ReleaseStatus);
  read_slot(s, 94, a.ReleaseMemoryInfo);
  read_slot(s, 95, a.ReleaseSession);
  read_slot(s, 96, a.ReleaseValue);
  read_slot(s, 98, a.ReleaseTypeInfo);
  read_slot(s, 100, a.ReleaseSessionOptions);
  read_slot(s, 130, a.AddSessionConfigEntry);
  read_slot(s, 195, a.GetExecutionProviderApi);
  return a;
}

qm_core::Status Api::check(OrtStatus* status) const {
  // A null status is the runtime's success, returned as an empty Status.
  if (status == nullptr) return {};
  const char* message = GetErrorMessage(status);
  // The text is copied before ReleaseStatus, because the message belongs to the status that is
  // about to be freed.
  std::string text = message != nullptr ? message : "";
  ReleaseStatus(status);
  return qm_core::fail(std::move(text));
}

Runtime::Runtime(std::vector<std::string> library_paths) : library_paths_(std::move(library_paths)) {}

qm_core::Result<const Api*> Runtime::api() {
  // std::call_once makes concurrent first callers wait for one load; a failed load is never
  // retried, so error_ stays as it was for the life of the Runtime.
  std::call_once(once_, [this] { load(); });
  // error_ is written only on failure, so an empty error_ means api_ was filled.
  if (!error_.empty()) return qm_core::fail(error_);
  return &api_;
}

void Runtime::load() {
  // Only absolute candidates are opened, so no search path can swap in another library.
  void* library = nullptr;
  std::string tried;
  for (const auto& path : library_paths_) {
    std::error_code ec;
    // Relative paths are skipped like missing ones; the error_code overload of exists keeps an
    // unreadable folder from throwing, and it then counts as missing.
    if (!std::filesystem::path(path).is_absolute() || !std::filesystem::exists(path, ec)) {
      tried += fmt::format("{}{} (missing)", tried.empty() ? "" : "; ", path);
      continue;
    }
    // RTLD_NOW resolves every symbol now, so a missing dependency fails here instead of at a later
    // call; RTLD_LOCAL keeps the library's symbols out of the global scope.
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
    const char* why = dlerror();
    // Failures are joined with "; ", e.g. a missing first path and a refused second give "a
    // (missing); <dlerror text>".
    tried += fmt::format("{}{}", tried.empty() ? "" : "; ", why != nullptr ? why : path.c_str());
  }
  if (library == nullptr) {
    // An empty list of tries can only mean no candidate paths were given.
    error_ = fmt::format("ONNX Runtime could not be loaded: {}", tried.empty() ? "no library path" : tried);
    return;
  }
  auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  if (base == nullptr) {
    error_ = "ONNX Runtime could not be loaded: the library has no OrtGetApiBase entry";
    return;
  }
  // GetApi returns null when the library is older than the requested API version.
  const OrtApi* table = base->GetApi(kApiVersion);
  if (table == nullptr) {
    const char* version = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
    error_ = fmt::format(
        "The loaded ONNX Runtime ({}) does not support API version {}; an older onnxruntime.dll (such as the one "
        "in System32) was loaded instead of the one shipped next to Quellmark",
        version != nullptr ? version : "", kApiVersion);
    return;
  }
  // api_ is set only on this success path.
  api_ = Api::from_table(table);
}

std::vector<std::string> library_paths_for(const std::optional<std::filesystem::path>& program_folder) {
  std::vector<std::string> paths;
  // The copy in the program's own folder is always tried first.
  if (program_folder) paths.push_back((*program_folder / "libonnxruntime.so.1").string());
  // The build-time cache is added when the folder is unknown or not an installed copy, so an
  // installed program gets one candidate and a build tree two.
  if (!program_folder || !qm_core::is_installed_folder(*program_folder)) paths.emplace_back(QM_ORT_CACHE_LIBRARY);
  return paths;
}

std::vector<std::string> default_library_paths() {
  std::error_code ec;
  // /proc/self/exe links to the running executable; if it cannot be read, only the cache path is
  // used.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return library_paths_for(std::nullopt);
  return library_paths_for(exe.parent_path());
}

Runtime& process_runtime() {
  // A function-local static is built once, thread-safely, on the first call, and the library is
  // then never reloaded.
  static Runtime runtime(default_library_paths());
  return runtime;
}

}  // namespace qm_engine::ort

#ifdef QM_LSAN_SUPPRESSIONS
// Sanitizer builds: LeakSanitizer skips the small allocations ONNX Runtime keeps until the process ends,
// without a table of them on standard error at every exit (programs under test are checked for silence).
extern "C" const char* __lsan_default_options() { return "suppressions=" QM_LSAN_SUPPRESSIONS ":print_suppressions=0"; }
#endif
