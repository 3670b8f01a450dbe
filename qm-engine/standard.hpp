#pragma once
// The standard engine: the FastEnhancer-B network at 16 kHz, hop 256, through the FastEnhancer session
// wrapper, on the CPU or on a DirectML GPU; a GPU that fails while processing hands the model state to
// a fresh CPU session and the engine goes on there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qm-core/engine.hpp"
#include "qm-engine/onnx_session.hpp"

namespace qm_engine {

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

struct CalibrationClocks;

class StandardEngine final : public qm_core::Engine {
 public:
  static constexpr std::uint32_t kHop = 256;
  static constexpr std::uint64_t kSampleRate = 16000;

  // Opens the session the choice asks for (Auto: the device the latency calibration picks; Gpu:
  // DirectML adapter 0, falling back to the CPU). Fails with the text of the last session tried.
  static std::expected<std::unique_ptr<StandardEngine>, qm_core::EngineError> create(
      const std::filesystem::path& cpu_model_path, const std::optional<std::filesystem::path>& gpu_model_path,
      qm_core::DeviceChoice choice, bool verbose);
  // The same over the given entry points and clocks (tests run it against fakes).
  static std::expected<std::unique_ptr<StandardEngine>, qm_core::EngineError> create(
      const std::filesystem::path& cpu_model_path, const std::optional<std::filesystem::path>& gpu_model_path,
      qm_core::DeviceChoice choice, bool verbose, const FeApi& fe, const CalibrationClocks& clocks);

  // Opens one wrapper session on the model and device and checks that its hop is 256.
  static qm_core::Result<OpenSession> open_session(const FeApi& fe, const std::filesystem::path& model_path,
                                                   ComputeDevice device, bool verbose);

  qm_core::EngineInfo info() const override { return info_; }
  std::expected<std::vector<float>, qm_core::EngineError> process(std::span<const float> input) override;

  ComputeDevice device() const { return device_; }

 private:
  StandardEngine(const FeApi& fe, std::filesystem::path cpu_model_path, ComputeDevice device, OpenSession session);

  // Moves the model state of the failed GPU session into a new CPU session and runs the block there.
  std::expected<std::vector<float>, qm_core::EngineError> fall_back_to_cpu(std::span<const float> input,
                                                                           std::vector<float>& output,
                                                                           const std::string& gpu_failure);

  const FeApi* fe_;
  std::filesystem::path cpu_model_path_;
  ComputeDevice device_;
  FeSession handle_;
  std::uint32_t hop_;
  qm_core::EngineInfo info_;
};

}  // namespace qm_engine
