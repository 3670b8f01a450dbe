/*
 * Implements the FastEnhancer C entry points over the ONNX Runtime function table. create builds
 * an environment, single-threaded options and a CPU memory info, then opens the model. read_model
 * checks that the model has wav_in/wav_out tensors and pairs every cache_in_N input with its
 * cache_out_N output. process cuts the audio into hop-sized chunks. For each chunk, run_chunk
 * binds tensors directly over the caller's buffers and the cache vectors, runs the model once, and
 * swaps each cache's current and next buffers. The state entry points copy the caches end to end
 * in slot order. guarded_entry turns every failure and exception into a return code plus the
 * thread-local last_error.
 */
#include "qm-engine/standard/onnx_session.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qm-core/utf8.hpp"

using qm_core::fail;
using qm_core::Result;
using qm_core::Status;
namespace ort = qm_engine::ort;
using ort::Api;

namespace {

// Marks tensor positions that are not caches in the slot tables.
constexpr std::uint64_t kNoSlot = std::numeric_limits<std::uint64_t>::max();

// One streaming cache. current is fed to the model as input, and next receives the matching
// output. Both hold the same number of floats, and they are swapped after each successful run.
struct CachePair {
  std::vector<std::int64_t> shape;
  std::vector<float> current;
  std::vector<float> next;
};

}  // namespace

// Owns every runtime object it holds, and the destructor releases them. The name pointer vectors
// point into the strings of input_names and output_names, so those vectors must not change once
// the pointers are taken.
struct FastEnhancerSession {
  const Api* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* session_options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory_info = nullptr;
  // Element count of wav_in, which equals that of wav_out.
  std::int32_t hop = 0;
  std::uint64_t wav_in_index = 0;
  std::uint64_t wav_out_index = 0;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<const char*> input_name_ptrs;
  std::vector<const char*> output_name_ptrs;
  std::vector<std::vector<std::int64_t>> input_shapes;
  std::vector<std::vector<std::int64_t>> output_shapes;
  std::vector<CachePair> caches;
  // Slots index caches in the order their cache inputs appear among the model's inputs.
  std::vector<std::uint64_t> input_cache_slot;   // by input position; kNoSlot when not a cache
  std::vector<std::uint64_t> output_cache_slot;  // by output position; kNoSlot when not a cache
  // The tensors bound for the last chunk. They are released when the next chunk starts or when the
  // session is destroyed.
  std::vector<OrtValue*> input_values;
  std::vector<OrtValue*> output_values;
  // Total floats across all caches, checked to fit int32 for fe_state_size.
  std::uint64_t state_size = 0;

  FastEnhancerSession() = default;
  FastEnhancerSession(const FastEnhancerSession&) = delete;
  FastEnhancerSession& operator=(const FastEnhancerSession&) = delete;

  void release_values() {
    for (auto* v : input_values) api->ReleaseValue(v);
    for (auto* v : output_values) api->ReleaseValue(v);
    input_values.clear();
    output_values.clear();
  }

  // create sets api before creating anything, so a null api means there is nothing to release.
  ~FastEnhancerSession() {
    if (api == nullptr) return;
    release_values();
    if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
    if (session != nullptr) api->ReleaseSession(session);
    if (session_options != nullptr) api->ReleaseSessionOptions(session_options);
    if (env != nullptr) api->ReleaseEnv(env);
  }
};

namespace {

// Per thread, so each thread reads only the error of its own last call.
thread_local std::string last_error;

// The element count of a declared shape: no dimensions, an open or non-positive dimension, or a count
// that does not fit the 32-bit counts of the entry points are refused.
Result<std::int32_t> element_count(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return fail("FastEnhancer tensor has an empty shape");
  for (auto d : shape)
    if (d < 1) return fail("FastEnhancer requires fixed positive tensor dimensions");
  std::int64_t count = 1;
  for (auto d : shape) {
    // The check runs before the multiply so the product can never overflow. For example, with
    // count 65536 and d 65536, the limit / count is 32767, so the shape is refused.
    if (d > std::numeric_limits<std::int32_t>::max() / count) return fail("FastEnhancer tensor is too large");
    count *= d;
  }
  return static_cast<std::int32_t>(count);
}

// `prefix` followed by decimal digits names cache N; a name without the prefix is no cache.
Result<std::optional<std::int32_t>> cache_number(const std::string& name, std::string_view prefix) {
  // Returns nullopt for any name without the prefix. A name that has the prefix but no digits
  // after it, or any non-digit, is an error. Leading zeros parse to the same number, so
  // "cache_in_00" is 0.
  if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(prefix.size());
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return fail("Invalid FastEnhancer cache tensor name: " + name);
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars fails here only when the digits exceed int32.
  if (ec != std::errc()) return fail("stoi argument out of range");
  return n;
}

struct TensorInfo {
  std::string name;
  int element_type = 0;
  std::vector<std::int64_t> shape;
};

// Reads one input's or output's name, element type and declared shape. The name is copied and then
// freed with the allocator that produced it.
Result<TensorInfo> read_tensor_info(const Api& api, const OrtSession* session, std::size_t index, bool input,
                                    OrtAllocator* allocator) {
  TensorInfo info;
  char* name = nullptr;
  auto got = api.check(input ? api.SessionGetInputName(session, index, allocator, &name)
                             : api.SessionGetOutputName(session, index, allocator, &name));
  if (!got) return fail(got.error());
  info.name = name;
  if (auto freed = api.check(api.AllocatorFree(allocator, name)); !freed) return fail(freed.error());

  OrtTypeInfo* type_info = nullptr;
  got = api.check(input ? api.SessionGetInputTypeInfo(session, index, &type_info)
                        : api.SessionGetOutputTypeInfo(session, index, &type_info));
  if (!got) return fail(got.error());
  const char* not_float = input ? "FastEnhancer inputs must be Float32 tensors" : "FastEnhancer outputs must be Float32 tensors";
  // The checks run inside a lambda so that the type info is released on every path, failing or
  // not.
  Status status = [&]() -> Status {
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    if (auto s = api.check(api.CastTypeInfoToTensorInfo(type_info, &tensor)); !s) return s;
    if (tensor == nullptr) return fail(not_float);
    if (auto s = api.check(api.GetTensorElementType(tensor, &info.element_type)); !s) return s;
    if (info.element_type != ort::kElementFloat) return fail(not_float);
    std::size_t rank = 0;
    if (auto s = api.check(api.GetDimensionsCount(tensor, &rank)); !s) return s;
    info.shape.assign(rank, 0);
    // Open dimensions come back as declared here; element_count rejects them later.
    return api.check(api.GetDimensions(tensor, info.shape.data(), rank));
  }();
  api.ReleaseTypeInfo(type_info);
  if (!status) return fail(status.error());
  return info;
}

// Sets sequential execution, full graph optimization, one intra-op and one inter-op thread, and no
// spinning. Provider 0 stops there, provider 1 adds DirectML, and any other value is refused.
Status configure_options(const Api& api, OrtSessionOptions* options, std::int32_t provider, std::int32_t device_id) {
  if (auto s = api.check(api.SetSessionExecutionMode(options, ort::kExecutionSequential)); !s) return s;
  if (auto s = api.check(api.SetSessionGraphOptimizationLevel(options, ort::kGraphOptimizationAll)); !s) return s;
  if (auto s = api.check(api.SetIntraOpNumThreads(options, 1)); !s) return s;
  if (auto s = api.check(api.SetInterOpNumThreads(options, 1)); !s) return s;
  if (auto s = api.check(api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0")); !s) return s;
  if (provider == 0) return {};
  if (provider != 1) return fail(fmt::format("Unknown FastEnhancer execution provider {}", provider));
  const void* dml = nullptr;
  OrtStatus* status = api.GetExecutionProviderApi("DML", ort::kApiVersion, &dml);
  if (status != nullptr || dml == nullptr) {
    (void)api.check(status);
    return fail("DirectML is not available in this onnxruntime build (CPU-only package)");
  }
  if (auto s = api.check(api.DisableMemPattern(options)); !s) return s;
  if (auto s = api.check(api.SetSessionExecutionMode(options, ort::kExecutionSequential)); !s) return s;
  // The DirectML provider API pointer is read as the function that appends the provider for
  // device_id.
  auto append = *static_cast<const ort::AppendDmlProvider*>(dml);
  return api.check(append(options, device_id));
}

// Reads the tensors of an open session and checks them against the model contract.
Status read_model(FastEnhancerSession& fe) {
  const Api& api = *fe.api;
  OrtAllocator* allocator = nullptr;
  if (auto s = api.check(api.GetAllocatorWithDefaultOptions(&allocator)); !s) return s;
  std::size_t input_count = 0, output_count = 0;
  if (auto s = api.check(api.SessionGetInputCount(fe.session, &input_count)); !s) return s;
  if (auto s = api.check(api.SessionGetOutputCount(fe.session, &output_count)); !s) return s;
  // Side 0 reads the inputs and side 1 the outputs, into parallel name and shape vectors indexed
  // by tensor position.
  for (int side = 0; side < 2; ++side) {
    bool input = side == 0;
    std::size_t count = input ? input_count : output_count;
    for (std::size_t i = 0; i < count; ++i) {
      auto info = read_tensor_info(api, fe.session, i, input, allocator);
      if (!info) return fail(info.error());
      (input ? fe.input_names : fe.output_names).push_back(std::move(info->name));
      (input ? fe.input_shapes : fe.output_shapes).push_back(std::move(info->shape));
    }
  }

  auto find = [](const std::vector<std::string>& names, std::string_view wanted) -> std::optional<std::uint64_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == wanted) return i;
    return std::nullopt;
  };
  auto wav_in = find(fe.input_names, "wav_in");
  auto wav_out = find(fe.output_names, "wav_out");
  if (!wav_in || !wav_out) return fail("FastEnhancer model is missing wav_in or wav_out");
  fe.wav_in_index = *wav_in;
  fe.wav_out_index = *wav_out;
  // The hop is the element count of wav_in, e.g. a {1, 256} shape gives 256.
  auto hop = element_count(fe.input_shapes[*wav_in]);
  if (!hop) return fail(hop.error());
  auto out_count = element_count(fe.output_shapes[*wav_out]);
  if (!out_count) return fail(out_count.error());
  if (*out_count != *hop) return fail("FastEnhancer waveform input and output sizes differ");
  fe.hop = *hop;

  // Caches follow the order of their inputs; the number N pairs an output with its input.
  std::vector<std::pair<std::int32_t, std::uint64_t>> slot_of_number;
  fe.input_cache_slot.assign(input_count, kNoSlot);
  fe.output_cache_slot.assign(output_count, kNoSlot);
  std::size_t input_slots = 0, output_slots = 0;
  for (std::size_t i = 0; i < input_count; ++i) {
    auto n = cache_number(fe.input_names[i], "cache_in_");
    if (!n) return fail(n.error());
    if (!*n) continue;
    auto count = element_count(fe.input_shapes[i]);
    if (!count) return fail(count.error());
    // A slot is the cache's index in caches, so slots follow the order of the cache inputs.
    std::uint64_t slot = fe.caches.size();
    fe.caches.push_back({fe.input_shapes[i], std::vector<float>(*count, 0.0f), std::vector<float>(*count, 0.0f)});
    slot_of_number.emplace_back(**n, slot);
    fe.input_cache_slot[i] = slot;
    ++input_slots;
  }
  for (std::size_t i = 0; i < output_count; ++i) {
    auto n = cache_number(fe.output_names[i], "cache_out_");
    if (!n) return fail(n.error());
    if (!*n) continue;
    std::optional<std::uint64_t> slot;
    for (const auto& [number, s] : slot_of_number)
      if (number == **n && !slot) slot = s;
    if (!slot) return fail("FastEnhancer output cache has no matching input cache");
    auto count = element_count(fe.output_shapes[i]);
    if (!count) return fail(count.error());
    if (static_cast<std::size_t>(*count) != fe.caches[*slot].current.size())
      return fail("FastEnhancer cache input and output sizes differ");
    fe.output_cache_slot[i] = *slot;
    ++output_slots;
  }
  // Each cache needs exactly one output: two outputs on one cache ("cache_out_0" and "cache_out_00") would
  // leave another cache without its update.
  std::vector<bool> has_output(fe.caches.size(), false);
  for (auto slot : fe.output_cache_slot) {
    if (slot == kNoSlot) continue;
    if (has_output[slot]) return fail("FastEnhancer model has incomplete streaming caches");
    has_output[slot] = true;
  }
  // At least one cache is required. Together with the uniqueness check above, equal counts mean
  // every cache has exactly one output.
  if (fe.caches.empty() || input_slots != fe.caches.size() || output_slots != input_slots)
    return fail("FastEnhancer model has incomplete streaming caches");

  // The pointers are taken only after all names are stored, so no later growth moves the strings.
  for (const auto& name : fe.input_names) fe.input_name_ptrs.push_back(name.c_str());
  for (const auto& name : fe.output_names) fe.output_name_ptrs.push_back(name.c_str());
  std::uint64_t state = 0;
  for (const auto& cache : fe.caches) state += cache.current.size();
  if (state > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return fail("FastEnhancer tensor is too large");
  fe.state_size = state;
  // Reserved so that run_chunk's push_backs fill these without reallocating.
  fe.input_values.reserve(input_count);
  fe.output_values.reserve(output_count);
  return {};
}

Result<FastEnhancerSession*> create(ort::Runtime& runtime, const char* model_path, std::int32_t provider,
                                    std::int32_t device_id, std::int32_t verbose) {
  auto api = runtime.api();
  if (!api) return fail(api.error());
  // The unique_ptr destroys a partly built session on any early failure. api is set first, so the
  // destructor releases whatever was created.
  auto fe = std::make_unique<FastEnhancerSession>();
  fe->api = *api;
  const Api& a = **api;
  if (auto s = a.check(a.CreateEnv(verbose != 0 ? ort::kLoggingVerbose : ort::kLoggingWarning,
                                   "Quellmark.FastEnhancer", &fe->env));
      !s)
    return fail(s.error());
  if (auto s = a.check(a.CreateSessionOptions(&fe->session_options)); !s) return fail(s.error());
  if (auto s = a.check(a.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &fe->memory_info)); !s)
    return fail(s.error());
  // Checked after the environment and options exist. Those are freed by the destructor when this
  // fails.
  if (model_path == nullptr || *model_path == '\0') return fail("FastEnhancer model path is empty");
  if (auto s = configure_options(a, fe->session_options, provider, device_id); !s) return fail(s.error());
  // Paths are UTF-8 on this system; a path that is not is refused as the conversion would be.
  if (!qm_core::is_valid_utf8(model_path)) return fail(std::strerror(EILSEQ));
  if (auto s = a.check(a.CreateSession(fe->env, model_path, fe->session_options, &fe->session)); !s)
    return fail(s.error());
  if (auto s = read_model(*fe); !s) return fail(s.error());
  // Ownership passes to the caller, and fe_destroy frees the session.
  return fe.release();
}

// Binds one chunk's tensors over the caller's and the caches' memory and runs the model once.
Status run_chunk(FastEnhancerSession& fe, const float* input, float* output) {
  const Api& api = *fe.api;
  // Drops the previous chunk's tensors before binding new ones.
  fe.release_values();
  // Wraps existing memory as a tensor without copying, so input, output and cache data are read
  // and written in place.
  auto tensor = [&](float* data, std::size_t floats, const std::vector<std::int64_t>& shape) -> Result<OrtValue*> {
    OrtValue* value = nullptr;
    if (auto s = api.check(api.CreateTensorWithDataAsOrtValue(fe.memory_info, data, floats * sizeof(float),
                                                               shape.data(), shape.size(), ort::kElementFloat, &value));
        !s)
      return fail(s.error());
    return value;
  };
  for (std::size_t i = 0; i < fe.input_names.size(); ++i) {
    // A placeholder that each branch below overwrites or returns past.
    Result<OrtValue*> value = fail("");
    if (i == fe.wav_in_index)
      value = tensor(const_cast<float*>(input), fe.hop, fe.input_shapes[i]);
    else if (fe.input_cache_slot[i] != kNoSlot) {
      auto& cache = fe.caches[fe.input_cache_slot[i]];
      value = tensor(cache.current.data(), cache.current.size(), cache.shape);
    } else
      return fail("Unsupported FastEnhancer input tensor: " + fe.input_names[i]);
    if (!value) return fail(value.error());
    fe.input_values.push_back(*value);
  }
  for (std::size_t i = 0; i < fe.output_names.size(); ++i) {
    Result<OrtValue*> value = fail("");
    if (i == fe.wav_out_index)
      value = tensor(output, fe.hop, fe.output_shapes[i]);
    else if (fe.output_cache_slot[i] != kNoSlot) {
      auto& cache = fe.caches[fe.output_cache_slot[i]];
      // Uses the output's declared shape; read_model guaranteed its element count equals the cache
      // size.
      value = tensor(cache.next.data(), cache.next.size(), fe.output_shapes[i]);
    } else
      return fail("Unsupported FastEnhancer output tensor: " + fe.output_names[i]);
    if (!value) return fail(value.error());
    fe.output_values.push_back(*value);
  }
  if (auto s = api.check(api.Run(fe.session, nullptr, fe.input_name_ptrs.data(), fe.input_values.data(),
                                 fe.input_values.size(), fe.output_name_ptrs.data(), fe.output_values.size(),
                                 fe.output_values.data()));
      !s)
    return s;
  // Runs only after a successful run, so a failed run leaves every cache's current state as it
  // was.
  for (auto& cache : fe.caches) cache.current.swap(cache.next);
  return {};
}

Result<std::int32_t> process(FastEnhancerSession* fe, const float* input, std::int32_t count, float* output) {
  if (fe == nullptr) return fail("FastEnhancer handle is null");
  if (count < 1 || input == nullptr || output == nullptr) return fail("FastEnhancer received invalid audio buffers");
  // For example, with hop 256, a count of 768 runs three chunks at offsets 0, 256 and 512, while
  // 1000 is refused. A failure mid-way leaves the earlier chunks written and the cache state
  // advanced.
  if (count % fe->hop != 0) return fail(fmt::format("FastEnhancer sample count must be a multiple of hop size {}", fe->hop));
  for (std::int32_t offset = 0; offset < count; offset += fe->hop)
    if (auto s = run_chunk(*fe, input + offset, output + offset); !s) return fail(s.error());
  return count;
}

// Runs an entry point's body so that nothing leaves it but its result and the thread's last error.
template <class T, class Body>
T guarded_entry(T failed, const char* unknown, Body&& body) noexcept {
  // On success last_error is cleared, and on failure the result's text is moved into it.
  // Exceptions are caught so none crosses the C boundary. Each store is itself guarded because
  // assigning a string can throw inside this noexcept function.
  try {
    auto result = body();
    if (!result) {
      last_error = std::move(result.error());
      return failed;
    }
    last_error.clear();
    return *result;
  } catch (const std::exception& e) {
    try {
      last_error = e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      last_error = unknown;
    } catch (...) {
    }
  }
  return failed;
}

}  // namespace

namespace qm_engine {

FastEnhancerSession* fe_create_on(ort::Runtime& runtime, const char* model_path, std::int32_t execution_provider,
                                  std::int32_t device_id, std::int32_t verbose) {
  // Returns null with last_error set on any failure or exception during creation.
  return guarded_entry<FastEnhancerSession*>(nullptr, "Unknown FastEnhancer initialization error", [&] {
    return create(runtime, model_path, execution_provider, device_id, verbose);
  });
}

const FeApi& onnx_fe_api() {
  // Built once and shared. It lists the C entry points defined below.
  static const FeApi api{fe_create, fe_hop_size, fe_process, fe_state_size, fe_get_state, fe_set_state, fe_destroy,
                         fe_last_error};
  return api;
}

}  // namespace qm_engine

extern "C" {

FastEnhancerSession* fe_create(const char* model_path, int32_t execution_provider, int32_t device_id, int32_t verbose) {
  // Every handle created through the C entry point uses the process-wide runtime.
  return qm_engine::fe_create_on(qm_engine::ort::process_runtime(), model_path, execution_provider, device_id, verbose);
}

int32_t fe_hop_size(const FastEnhancerSession* handle) { return handle != nullptr ? handle->hop : -1; }

int32_t fe_process(FastEnhancerSession* handle, const float* input, int32_t sample_count, float* output) {
  return guarded_entry<std::int32_t>(-1, "Unknown FastEnhancer processing error",
                                     [&] { return process(handle, input, sample_count, output); });
}

int32_t fe_state_size(const FastEnhancerSession* handle) {
  return handle != nullptr ? static_cast<int32_t>(handle->state_size) : -1;
}

void fe_get_state(const FastEnhancerSession* handle, float* destination) {
  if (handle == nullptr || destination == nullptr) return;
  // Writes the caches end to end in slot order. destination must hold fe_state_size floats.
  for (const auto& cache : handle->caches) destination = std::copy(cache.current.begin(), cache.current.end(), destination);
}

void fe_set_state(FastEnhancerSession* handle, const float* source) {
  if (handle == nullptr || source == nullptr) return;
  for (auto& cache : handle->caches) {
    // Reads the same layout fe_get_state writes, so source must hold fe_state_size floats.
    std::copy(source, source + cache.current.size(), cache.current.begin());
    source += cache.current.size();
  }
}

void fe_destroy(FastEnhancerSession* handle) { delete handle; }

// The pointer stays valid until this thread's next entry call clears or replaces the error.
const char* fe_last_error(void) { return last_error.c_str(); }

}  // extern "C"
