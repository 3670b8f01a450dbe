// One 256-sample hop of FastEnhancer-B through fe_process against a bare ONNX Runtime Run of the same
// model and inputs, and the real-time factor of the standard engine.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qm-engine/standard/calibrate.hpp"
#include "qm-engine/standard/fe_api.h"
#include "qm-engine/standard/ort_api.hpp"
#include "qm-engine/standard/standard.hpp"

namespace {

const std::string kModel = QM_SHARED_DIR "/models/fastenhancer_b.onnx";

// Returns false after marking the benchmark skipped with the reason; callers return at once.
bool have_model(benchmark::State& state) {
  if (std::filesystem::exists(kModel)) return true;
  state.SkipWithError("the shared model fastenhancer_b.onnx is absent");
  return false;
}

void BM_FeProcessHop(benchmark::State& state) {
  if (!have_model(state)) return;
  FastEnhancerSession* h = fe_create(kModel.c_str(), 0, 0, 0);
  // A failed wrapper creation skips the benchmark with the wrapper's last error.
  if (h == nullptr) {
    state.SkipWithError(fe_last_error());
    return;
  }
  auto input = qm_engine::calibration_signal();
  std::vector<float> out(256);
  std::size_t offset = 0;
  for (auto _ : state) {
    fe_process(h, input.data() + offset, 256, out.data());
    // Walks the signal hop by hop and wraps before a partial hop: with 16100 samples the offsets
    // run 0, 256, ..., 15616, then 0.
    offset = (offset + 256) % (input.size() / 256 * 256);
    benchmark::DoNotOptimize(out.data());
  }
  fe_destroy(h);
}
BENCHMARK(BM_FeProcessHop)->Unit(benchmark::kMicrosecond);

// The same model, options and inputs as the wrapper, with every tensor made once and only Run per hop;
// the caches ping-pong between two sets of tensors, as a streaming caller without the wrapper would.
class BareRun {
 public:
  // Mirrors the wrapper's session setup: sequential execution, every graph optimisation, one
  // intra-op and one inter-op thread and no spinning. The && chain stops at the first failing
  // call, leaving error_ set and the handles not yet created null.
  BareRun() {
    auto api = qm_engine::ort::process_runtime().api();
    if (!api) {
      error_ = api.error();
      return;
    }
    api_ = *api;
    const auto& a = *api_;
    bool ok = a.check(a.CreateEnv(qm_engine::ort::kLoggingWarning, "bench", &env_)) &&
              a.check(a.CreateSessionOptions(&options_)) &&
              a.check(a.SetSessionExecutionMode(options_, qm_engine::ort::kExecutionSequential)) &&
              a.check(a.SetSessionGraphOptimizationLevel(options_, qm_engine::ort::kGraphOptimizationAll)) &&
              a.check(a.SetIntraOpNumThreads(options_, 1)) && a.check(a.SetInterOpNumThreads(options_, 1)) &&
              a.check(a.AddSessionConfigEntry(options_, "session.intra_op.allow_spinning", "0")) &&
              a.check(a.CreateSession(env_, kModel.c_str(), options_, &session_)) &&
              a.check(a.CreateCpuMemoryInfo(qm_engine::ort::kArenaAllocator, qm_engine::ort::kMemTypeDefault, &memory_));
    if (!ok) {
      error_ = "could not open the model";
      return;
    }
    // The tensors wrap these buffers without copying: one output tensor over wav_out_, and one
    // input tensor per whole hop of signal_.
    hops_ = signal_.size() / 256;
    wav_out_values_ = tensor(wav_out_.data(), 256, kShapes[0]);
    for (std::size_t h = 0; h < hops_; ++h) wav_in_values_.push_back(tensor(signal_.data() + 256 * h, 256, kShapes[0]));
    buffers_.reserve(2 * kShapes.size());
    // Index 0 is the audio. Every cache shape gets two zero-filled buffers, one tensor in cache_a_
    // and one in cache_b_; caches 1 to 3 take 1 * 24 * 36 = 864 floats each.
    for (std::size_t i = 1; i < kShapes.size(); ++i) {
      std::size_t n = 1;
      for (auto d : kShapes[i]) n *= static_cast<std::size_t>(d);
      for (auto* set : {&cache_a_, &cache_b_}) {
        buffers_.emplace_back(n, 0.0f);
        set->push_back(tensor(buffers_.back().data(), n, kShapes[i]));
      }
    }
    inputs_.resize(kShapes.size());
    outputs_.resize(kShapes.size());
  }
  // api_ stays null only when the runtime failed to load, and then nothing else was created.
  // Otherwise every tensor is released before the memory info, session, options and env, the
  // reverse of their creation.
  ~BareRun() {
    if (api_ == nullptr) return;
    for (auto* v : values_) api_->ReleaseValue(v);
    if (memory_ != nullptr) api_->ReleaseMemoryInfo(memory_);
    if (session_ != nullptr) api_->ReleaseSession(session_);
    if (options_ != nullptr) api_->ReleaseSessionOptions(options_);
    if (env_ != nullptr) api_->ReleaseEnv(env_);
  }
  const std::string& error() const { return error_; }

  // This hop's audio and cache_a_ go in, while wav_out_ and cache_b_ come out; the swap after Run
  // makes this hop's cache outputs the next hop's cache inputs.
  bool hop() {
    inputs_[0] = wav_in_values_[hop_];
    outputs_[0] = wav_out_values_;
    for (std::size_t i = 1; i < kShapes.size(); ++i) {
      inputs_[i] = cache_a_[i - 1];
      outputs_[i] = cache_b_[i - 1];
    }
    // The names pair with kShapes by index: wav first, then caches 0 to 4.
    static const char* in_names[] = {"wav_in", "cache_in_0", "cache_in_1", "cache_in_2", "cache_in_3", "cache_in_4"};
    static const char* out_names[] = {"wav_out", "cache_out_0", "cache_out_1", "cache_out_2", "cache_out_3", "cache_out_4"};
    bool ok = api_->check(api_->Run(session_, nullptr, in_names, inputs_.data(), inputs_.size(), out_names,
                                     outputs_.size(), outputs_.data()))
                  .has_value();
    // The caches are swapped and hop_ advances even when Run fails; hop_ wraps after the last
    // whole hop.
    std::swap(cache_a_, cache_b_);
    hop_ = (hop_ + 1) % hops_;
    benchmark::DoNotOptimize(wav_out_.data());
    return ok;
  }

 private:
  // wav_in [1,256], cache_in_0 [1,256], cache_in_1..3 [1,24,36], cache_in_4 [1,256]; outputs alike.
  static inline const std::vector<std::vector<std::int64_t>> kShapes = {
      {1, 256}, {1, 256}, {1, 24, 36}, {1, 24, 36}, {1, 24, 36}, {1, 256}};

  // Each tensor is recorded in values_, the only list the destructor releases; the other vectors
  // only borrow these pointers.
  OrtValue* tensor(float* data, std::size_t n, const std::vector<std::int64_t>& shape) {
    OrtValue* v = nullptr;
    (void)api_->check(api_->CreateTensorWithDataAsOrtValue(memory_, data, n * sizeof(float), shape.data(),
                                                           shape.size(), qm_engine::ort::kElementFloat, &v));
    values_.push_back(v);
    return v;
  }

  const qm_engine::ort::Api* api_ = nullptr;
  std::string error_;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  // Initialised before the constructor body runs, so hops_ and the input tensors can be built from
  // it there.
  std::vector<float> signal_ = qm_engine::calibration_signal();
  std::vector<float> wav_out_ = std::vector<float>(256);
  std::vector<std::vector<float>> buffers_;
  std::vector<OrtValue*> values_, wav_in_values_, cache_a_, cache_b_, inputs_, outputs_;
  OrtValue* wav_out_values_ = nullptr;
  std::size_t hops_ = 0, hop_ = 0;
};

void BM_BareOrtRun(benchmark::State& state) {
  if (!have_model(state)) return;
  BareRun bare;
  // A non-empty error means the constructor stopped early, and the benchmark is skipped with that
  // text.
  if (!bare.error().empty()) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  for (auto _ : state)
    if (!bare.hop()) {
      state.SkipWithError("Run failed");
      break;
    }
}
BENCHMARK(BM_BareOrtRun)->Unit(benchmark::kMicrosecond);

// Both in turn, hop by hop, so that a busy machine slows them alike: "ratio" is wrapper time over bare time.
void BM_WrapperOverBareRun(benchmark::State& state) {
  if (!have_model(state)) return;
  BareRun bare;
  FastEnhancerSession* h = fe_create(kModel.c_str(), 0, 0, 0);
  // When both fail, the wrapper's error is the one reported.
  if (!bare.error().empty() || h == nullptr) {
    state.SkipWithError(h == nullptr ? fe_last_error() : bare.error().c_str());
    fe_destroy(h);
    return;
  }
  auto input = qm_engine::calibration_signal();
  std::vector<float> out(256);
  std::size_t offset = 0;
  // Totals kept apart from the framework's own timing, which covers both sides.
  std::chrono::steady_clock::duration wrapper{}, direct{};
  bool wrapper_first = true;
  auto timed = [](auto&& step) {
    auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - start;
  };
  for (auto _ : state) {
    // The order alternates so that neither side always finds the other's data in the caches.
    auto run_wrapper = [&] { wrapper += timed([&] { fe_process(h, input.data() + offset, 256, out.data()); }); };
    auto run_bare = [&] { direct += timed([&] { bare.hop(); }); };
    if (wrapper_first) {
      run_wrapper();
      run_bare();
    } else {
      run_bare();
      run_wrapper();
    }
    wrapper_first = !wrapper_first;
    // Only the wrapper's offset moves here; the bare run keeps its own position in hop_.
    offset = (offset + 256) % (input.size() / 256 * 256);
    benchmark::DoNotOptimize(out.data());
  }
  fe_destroy(h);
  // Mean microseconds per iteration; 30 ms over 1000 iterations gives 30.
  auto us = [&](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["fe_process_us"] = us(wrapper);
  state.counters["bare_run_us"] = us(direct);
  // Above 1 when the wrapper takes longer per hop than the bare Run.
  state.counters["ratio"] = us(wrapper) / us(direct);
}
BENCHMARK(BM_WrapperOverBareRun)->Unit(benchmark::kMicrosecond);

// Real-time factor: the "rtf" counter is processing time over audio time.
void BM_StandardEngineRealTimeFactor(benchmark::State& state) {
  if (!have_model(state)) return;
  // A CPU session with no GPU model and no verbose output.
  auto engine = qm_engine::StandardEngine::create(kModel, std::nullopt, qm_core::DeviceChoice::Cpu, false);
  if (!engine) {
    state.SkipWithError(engine.error().display().c_str());
    return;
  }
  auto signal = qm_engine::calibration_signal();
  double audio_seconds = 0;
  std::chrono::steady_clock::duration busy{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Only whole hops are processed, and the same count sets the audio time below: 16000 samples
    // give 62 hops, 15872 samples, 0.992 s.
    for (std::size_t i = 0; i + 256 <= signal.size(); i += 256) {
      auto out = (*engine)->process(std::span<const float>(signal).subspan(i, 256));
      benchmark::DoNotOptimize(out);
    }
    busy += std::chrono::steady_clock::now() - start;
    audio_seconds += static_cast<double>(signal.size() / 256 * 256) / 16000.0;
  }
  // Below 1 means faster than real time; 0.1 s of processing per 0.992 s of audio gives about 0.1.
  state.counters["rtf"] = std::chrono::duration<double>(busy).count() / audio_seconds;
}
BENCHMARK(BM_StandardEngineRealTimeFactor)->Unit(benchmark::kMillisecond);

}  // namespace
