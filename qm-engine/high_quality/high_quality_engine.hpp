#pragma once
// HighQualityEngine: the process-wide int8 FastEnhancer-Medium network (qm-engine/native) behind the
// Engine interface. It checks the processor, reads "fe.q8" whole, owns the one network instance while
// it lives (MEDIUM_IN_USE: a second builder waits until the first engine is released) and cuts each
// 1280-sample block into 320-sample frames at 48 kHz.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qm-core/engine.hpp"
#include "qm-core/result.hpp"
#include "qm-engine/high_quality/cpu_probe.hpp"

namespace qm_engine {

// The ownership flag of the network instance, process-wide.
struct MediumInUse {
  std::mutex mutex;
  std::condition_variable cleared;
  bool in_use = false;
};
extern MediumInUse MEDIUM_IN_USE;

// "AVX2", "FMA", "F16C" that the registers do not show as usable (the operating system must save
// the YMM state for any of them), joined by ", "; empty when all three are there.
std::string missing_avx2_fma_f16c(const native::CpuidRegisters& regs);

// Nothing, or "High quality needs a CPU with AVX2, FMA and F16C (missing {}). Use Standard."
qm_core::Result<void> require_avx2_fma_f16c();

class HighQualityEngine final : public qm_core::Engine {
 public:
  // Blocks while another HighQualityEngine lives: a thread that owns one must not build a second.
  static qm_core::Result<std::unique_ptr<HighQualityEngine>> create(const std::filesystem::path& weights_path);
  ~HighQualityEngine() override;  // release: the network is destroyed before the bytes are freed
  HighQualityEngine(const HighQualityEngine&) = delete;
  HighQualityEngine& operator=(const HighQualityEngine&) = delete;

  qm_core::EngineInfo info() const override;
  std::expected<std::vector<float>, qm_core::EngineError> process(std::span<const float> input) override;
  std::expected<void, qm_core::EngineError> process_into(std::span<const float> input, std::vector<float>& output) override;

 private:
  explicit HighQualityEngine(std::vector<std::byte> weights) : weights_(std::move(weights)) {}

  std::vector<std::byte> weights_;  // the network refers into these bytes
  std::uint64_t sample_rate_ = 48000;
  std::uint64_t hop_ = 320;
  std::uint64_t block_ = 1280;
};

}  // namespace qm_engine
