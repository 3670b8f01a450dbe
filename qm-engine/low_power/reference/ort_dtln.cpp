/*
 * Runs the two DTLN stage models through ONNX Runtime's C function table, one 128-sample hop at a
 * time. open loads the API, an FFT pair, the environment, a CPU memory description and both
 * stages. Each Stage owns four float vectors that its tensors wrap directly, so Run writes
 * straight into them. hop slides the 512-sample window, feeds the magnitudes to the first stage,
 * applies its mask with the kept phases, inverts into the second stage and overlap-adds its 512
 * outputs.
 */
#include "qm-engine/low_power/reference/ort_dtln.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "qm-engine/standard/ort_api.hpp"
#include "qm-engine/low_power/real_fft.hpp"

namespace qm_engine::reference {

namespace {

// One stage: two float inputs and two float outputs over buffers this object owns.
struct Stage {
  OrtSession* session = nullptr;
  std::array<const char*, 2> input_names{};
  std::array<const char*, 2> output_names{};
  std::array<std::vector<float>, 2> inputs;
  std::array<std::vector<float>, 2> outputs;
  std::array<OrtValue*, 2> input_values{};
  std::array<OrtValue*, 2> output_values{};
};

// The runtime's text after the name of the call that failed.
qm_core::Status named(const char* what, qm_core::Status status) {
  // Success passes through unchanged; a failure gets a prefix, as in "Run: <runtime text>".
  if (status) return status;
  return qm_core::fail(fmt::format("{}: {}", what, status.error()));
}

}  // namespace

struct OrtDtln::Impl {
  const ort::Api* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* memory = nullptr;
  Stage mask_stage, time_stage;
  std::unique_ptr<RealFft512> fft;
  std::array<float, 512> window{};
  std::array<float, 512> overlap{};

  ~Impl() {
    // With no API nothing was created. Otherwise the values are released first, then each session,
    // then the memory info and the environment.
    if (api == nullptr) return;
    for (Stage* s : {&mask_stage, &time_stage}) {
      for (OrtValue* v : s->input_values)
        if (v) api->ReleaseValue(v);
      for (OrtValue* v : s->output_values)
        if (v) api->ReleaseValue(v);
      if (s->session) api->ReleaseSession(s->session);
    }
    if (memory) api->ReleaseMemoryInfo(memory);
    if (env) api->ReleaseEnv(env);
  }

  // The tensor wraps data's own storage, so data is sized here once and must not reallocate while
  // the value lives. For example, shape {1, 1, 257} gives 257 floats.
  qm_core::Status tensor(std::vector<float>& data, std::vector<std::int64_t> shape, OrtValue** out) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    data.assign(n, 0.0f);
    return named("CreateTensorWithDataAsOrtValue",
                 api->check(api->CreateTensorWithDataAsOrtValue(memory, data.data(), n * sizeof(float), shape.data(),
                                                                shape.size(), ort::kElementFloat, out)));
  }

  qm_core::Status open_stage(Stage& s, const std::string& path, std::array<const char*, 2> inputs,
                             std::vector<std::int64_t> first_shape, std::array<const char*, 2> outputs) {
    OrtSessionOptions* options = nullptr;
    if (auto st = named("CreateSessionOptions", api->check(api->CreateSessionOptions(&options))); !st) return st;
    // Each step runs only if the previous one succeeded, so st keeps the first failure, and the
    // options are still released below.
    qm_core::Status st = named("SetIntraOpNumThreads", api->check(api->SetIntraOpNumThreads(options, 1)));
    if (st) st = named("SetInterOpNumThreads", api->check(api->SetInterOpNumThreads(options, 1)));
    if (st)
      st = named("SetSessionGraphOptimizationLevel",
                 api->check(api->SetSessionGraphOptimizationLevel(options, ort::kGraphOptimizationAll)));
    if (st) st = named("CreateSession", api->check(api->CreateSession(env, path.c_str(), options, &s.session)));
    api->ReleaseSessionOptions(options);
    if (!st) return st;
    s.input_names = inputs;
    s.output_names = outputs;
    // Each state tensor, input and output, holds 1 x 2 x 128 x 2 = 512 floats, starting at zero.
    const std::vector<std::int64_t> states = {1, 2, 128, 2};
    if (st = tensor(s.inputs[0], first_shape, &s.input_values[0]); !st) return st;
    if (st = tensor(s.inputs[1], states, &s.input_values[1]); !st) return st;
    if (st = tensor(s.outputs[0], first_shape, &s.output_values[0]); !st) return st;
    return tensor(s.outputs[1], states, &s.output_values[1]);
  }

  // Runs a stage on its inputs, then feeds its new states back for the next hop.
  qm_core::Status run(Stage& s) {
    auto st = named("Run", api->check(api->Run(s.session, nullptr, s.input_names.data(), s.input_values.data(), 2,
                                                s.output_names.data(), 2, s.output_values.data())));
    // The copy goes into the storage that input tensor 1 wraps, so the next Run sees this hop's
    // state. A failed Run leaves the old state in place.
    if (st) s.inputs[1] = s.outputs[1];
    return st;
  }

  qm_core::Status hop(const float* in, float* out) {
    std::memmove(window.data(), window.data() + 128, 384 * sizeof(float));
    std::memcpy(window.data() + 384, in, 128 * sizeof(float));
    std::ranges::copy(window, fft->forward_input().begin());
    fft->forward();
    std::array<float, 257> phase;
    auto spectrum = fft->forward_output();
    for (std::size_t k = 0; k < 257; ++k) {
      // Input 0 of the mask stage keeps the magnitudes, which are reused below as the base that
      // the mask scales.
      mask_stage.inputs[0][k] = std::abs(spectrum[k]);
      phase[k] = std::arg(spectrum[k]);
    }
    if (auto st = run(mask_stage); !st) return st;
    auto masked = fft->inverse_input();
    for (std::size_t k = 0; k < 257; ++k)
      masked[k] = std::polar(mask_stage.inputs[0][k] * mask_stage.outputs[0][k], phase[k]);
    fft->inverse();
    // The inverse is unnormalised, so dividing by 512 undoes the round-trip gain.
    for (std::size_t t = 0; t < 512; ++t) time_stage.inputs[0][t] = fft->inverse_output()[t] / 512.0f;
    if (auto st = run(time_stage); !st) return st;
    std::memmove(overlap.data(), overlap.data() + 128, 384 * sizeof(float));
    std::fill(overlap.begin() + 384, overlap.end(), 0.0f);
    for (std::size_t t = 0; t < 512; ++t) overlap[t] += time_stage.outputs[0][t];
    // After this hop's frame is added, only the first 128 samples of the accumulator are complete.
    std::memcpy(out, overlap.data(), 128 * sizeof(float));
    return {};
  }
};

qm_core::Result<std::unique_ptr<OrtDtln>> OrtDtln::open(const std::string& model1, const std::string& model2) {
  auto api = ort::process_runtime().api();
  if (!api) return std::unexpected(api.error());
  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  auto fft = RealFft512::create();
  // If this fails, Impl is destroyed with only api set, so its destructor releases nothing.
  if (!fft) return std::unexpected(fft.error());
  impl->fft = std::make_unique<RealFft512>(std::move(*fft));
  if (auto st = named("CreateEnv", impl->api->check(impl->api->CreateEnv(ort::kLoggingError, "dtln-reference", &impl->env)));
      !st)
    return std::unexpected(st.error());
  if (auto st = named("CreateCpuMemoryInfo", impl->api->check(impl->api->CreateCpuMemoryInfo(
                                                 ort::kArenaAllocator, ort::kMemTypeDefault, &impl->memory)));
      !st)
    return std::unexpected(st.error());
  // Tensor names of the published stages.
  if (auto st = impl->open_stage(impl->mask_stage, model1, {"input_2", "input_3"}, {1, 1, 257},
                                 {"activation_2", "tf_op_layer_stack_2"});
      !st)
    return std::unexpected(st.error());
  // The second stage takes the 512-sample frame and returns the frame to overlap-add plus its new
  // state.
  if (auto st = impl->open_stage(impl->time_stage, model2, {"input_4", "input_5"}, {1, 1, 512},
                                 {"conv1d_3", "tf_op_layer_stack_5"});
      !st)
    return std::unexpected(st.error());
  return std::unique_ptr<OrtDtln>(new OrtDtln(std::move(impl)));
}

OrtDtln::OrtDtln(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OrtDtln::~OrtDtln() = default;

qm_core::Result<std::vector<float>> OrtDtln::process(std::span<const float> input) {
  // Empty input passes and yields an empty vector. A failing hop returns its error, after the
  // earlier hops have already advanced the window, the overlap and the states.
  if (input.size() % 128 != 0) return qm_core::fail("whole hops of 128 samples only");
  std::vector<float> out(input.size());
  for (std::size_t j = 0; j < input.size(); j += 128)
    if (auto st = impl_->hop(input.data() + j, out.data() + j); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace qm_engine::reference
