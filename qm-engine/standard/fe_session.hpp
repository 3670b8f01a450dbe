#pragma once
// One FastEnhancer wrapper session as the standard engine and its calibration use it: the device it runs on,
// the owned handle, opening it on a model with the engine's hop, and running samples through it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "qm-core/engine.hpp"
#include "qm-core/result.hpp"
#include "qm-engine/standard/onnx_session.hpp"

namespace qm_engine {

// The hop every FastEnhancer-B session must have.
inline constexpr std::uint32_t kFeHop = 256;

// The device a session runs on: the CPU or a DirectML adapter.
struct ComputeDevice {
  enum class Tag : std::uint32_t { Cpu = 0, Gpu = 1 };
  Tag tag = Tag::Cpu;
  std::uint32_t adapter = 0;

  static ComputeDevice cpu() { return {}; }
  static ComputeDevice gpu(std::uint32_t adapter) { return {Tag::Gpu, adapter}; }
  bool is_cpu() const { return tag == Tag::Cpu; }
  // "CPU" or "GPU (DirectML adapter {})".
  std::string display() const;
  bool operator==(const ComputeDevice&) const = default;
};

// A wrapper handle owned together with the entry points that destroy it.
class FeSession {
 public:
  FeSession() = default;
  FeSession(const FeApi& fe, FastEnhancerSession* handle) : fe_(&fe), handle_(handle) {}
  FeSession(FeSession&& other) noexcept : fe_(other.fe_), handle_(std::exchange(other.handle_, nullptr)) {}
  FeSession& operator=(FeSession&& other) noexcept;
  FeSession(const FeSession&) = delete;
  FeSession& operator=(const FeSession&) = delete;
  ~FeSession() { reset(); }

  FastEnhancerSession* get() const { return handle_; }
  void reset();

 private:
  const FeApi* fe_ = nullptr;
  FastEnhancerSession* handle_ = nullptr;
};

struct OpenSession {
  FeSession handle;
  std::uint32_t hop = 0;
};

// The wrapper's last error as text: invalid UTF-8 becomes U+FFFD, a null pointer the empty text.
std::string fe_error_text(const FeApi& fe);

// Runs the samples through the session: the failure text when it does not give every sample back
// (the wrapper's last error, or "returned {} samples; expected {}").
qm_core::Status run_samples(const FeApi& fe, FastEnhancerSession* handle, std::span<const float> input, float* output);

// Opens one wrapper session on the model and device and checks that its hop is 256.
qm_core::Result<OpenSession> open_fe_session(const FeApi& fe, const std::filesystem::path& model_path,
                                             ComputeDevice device, bool verbose);

}  // namespace qm_engine
