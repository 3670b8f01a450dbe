#pragma once
// The standard engine: the FastEnhancer-B network at 16 kHz, hop 256, through the FastEnhancer session
// wrapper, on the CPU or on a DirectML GPU; a GPU that fails while processing hands the model state to
// a fresh CPU session and the engine goes on there (unless the CPU session keeps a state of another
// size: then it stays on the GPU and does not try again).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qm-core/engine.hpp"
#include "qm-engine/standard/fe_session.hpp"

namespace qm_engine {

struct CalibrationClocks;

class StandardEngine final : public qm_core::Engine {
 public:
  static constexpr std::uint32_t kHop = kFeHop;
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
  bool cpu_cannot_take_state_ = false;  // a CPU session's state size differs from this session's
};

}  // namespace qm_engine
