/*
 * Creates the standard engine by opening a FastEnhancer session on the chosen device and runs
 * sample blocks through it. create opens the CPU directly, the GPU with a CPU fallback, or, for
 * Auto, whatever device the latency calibration picks. process checks the block and runs it; when
 * a non-CPU session fails, fall_back_to_cpu copies the model state into a new CPU session, swaps
 * it in and runs the same block again. Every session call goes through the FeApi table fe_, so
 * tests can replace the runtime with a fake.
 */
#include "qm-engine/standard/standard.hpp"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "qm-core/log.hpp"
#include "qm-engine/standard/calibrate.hpp"

namespace qm_engine {

using qm_core::EngineError;
using qm_core::fail;
using qm_core::Result;

namespace {
constexpr const char* kTarget = "qm_engine::standard";
}

StandardEngine::StandardEngine(const FeApi& fe, std::filesystem::path cpu_model_path, ComputeDevice device,
                               OpenSession session)
    : fe_(&fe),
      cpu_model_path_(std::move(cpu_model_path)),
      device_(device),
      handle_(std::move(session.handle)),
      hop_(session.hop),
      info_{kSampleRate, session.hop, session.hop} {}

std::expected<std::unique_ptr<StandardEngine>, EngineError> StandardEngine::create(
    const std::filesystem::path& cpu_model_path, const std::optional<std::filesystem::path>& gpu_model_path,
    qm_core::DeviceChoice choice, bool verbose) {
  // The public overload uses the real ONNX Runtime entry points and the system clocks.
  return create(cpu_model_path, gpu_model_path, choice, verbose, onnx_fe_api(), CalibrationClocks::system());
}

std::expected<std::unique_ptr<StandardEngine>, EngineError> StandardEngine::create(
    const std::filesystem::path& cpu_model_path, const std::optional<std::filesystem::path>& gpu_model_path,
    qm_core::DeviceChoice choice, bool verbose, const FeApi& fe, const CalibrationClocks& clocks) {
  // build turns a failed session into EngineError::failed carrying the session's text, so create
  // reports the last session tried.
  auto build = [&](ComputeDevice device, Result<OpenSession> session)
      -> std::expected<std::unique_ptr<StandardEngine>, EngineError> {
    if (!session) return std::unexpected(EngineError::failed(std::move(session.error())));
    // The constructor is private, so the object is made with new instead of std::make_unique.
    return std::unique_ptr<StandardEngine>(new StandardEngine(fe, cpu_model_path, device, std::move(*session)));
  };
  auto open_cpu = [&] { return build(ComputeDevice::cpu(), open_fe_session(fe, cpu_model_path, ComputeDevice::cpu(), verbose)); };
  auto open_gpu = [&](ComputeDevice gpu) {
    // Without a separate GPU model, the GPU session opens the CPU model.
    auto session = open_fe_session(fe, gpu_model_path ? *gpu_model_path : cpu_model_path, gpu, verbose);
    if (session) return build(gpu, std::move(session));
    // A GPU that cannot open is only a warning; if the CPU then fails too, the CPU's error is
    // returned.
    qm_core::log::warn(kTarget, "{}; using the CPU instead", session.error());
    return open_cpu();
  };

  switch (choice) {
    case qm_core::DeviceChoice::Cpu:
      return open_cpu();
    case qm_core::DeviceChoice::Gpu:
      return open_gpu(ComputeDevice::gpu(0));
    case qm_core::DeviceChoice::Auto:
      break;
  }
  auto report = run_calibration(cpu_model_path, gpu_model_path, fe, clocks);
  qm_core::log::info(kTarget, "Standard engine calibration: {}", calibration_summary(report));
  // Any non-CPU choice from the calibration goes through the same GPU-then-CPU path as an explicit
  // Gpu choice.
  return report.choice.is_cpu() ? open_cpu() : open_gpu(report.choice);
}

std::expected<std::vector<float>, EngineError> StandardEngine::process(std::span<const float> input) {
  // The count is checked against hop_, the hop of the current session, which after a fallback is
  // the CPU session's.
  if (!qm_core::valid_input_count(input.size(), hop_)) return std::unexpected(EngineError::input_count(input.size(), hop_));
  // The wrapper counts in 32 bits; a larger block is refused rather than cut short.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(EngineError::failed("FastEnhancer processing failed: the block is too large"));
  // The output is zeroed and sized like the input before the wrapper writes into it.
  std::vector<float> output(input.size(), 0.0f);
  auto ran = run_samples(*fe_, handle_.get(), input, output.data());
  if (ran) return output;
  // There is no fallback when the engine already runs on the CPU or a CPU session is known to keep
  // a state of another size.
  if (device_.is_cpu() || cpu_cannot_take_state_)
    return std::unexpected(EngineError::failed(fmt::format("FastEnhancer processing failed: {}", ran.error())));
  return fall_back_to_cpu(input, output, ran.error());
}

std::expected<std::vector<float>, EngineError> StandardEngine::fall_back_to_cpu(std::span<const float> input,
                                                                                std::vector<float>& output,
                                                                                const std::string& gpu_failure) {
  // A negative state size from the wrapper is treated as zero floats.
  auto state_size = [&](FastEnhancerSession* h) { return static_cast<std::size_t>(std::max(fe_->state_size(h), 0)); };
  std::size_t size = state_size(handle_.get());
  std::vector<float> state(size, 0.0f);
  // The state is read from the failed session before anything else touches it.
  fe_->get_state(handle_.get(), state.data());

  auto cpu = open_fe_session(*fe_, cpu_model_path_, ComputeDevice::cpu(), false);
  // If the CPU session cannot open, the flag stays unset, so the next failing block tries the
  // fallback again.
  if (!cpu) return std::unexpected(EngineError::failed(std::move(cpu.error())));
  std::size_t cpu_size = state_size(cpu->handle.get());
  if (cpu_size != size) {
    // The state cannot be carried over; the engine stays on the GPU and reports the block as failed.
    // The sizes will not change, so later failing blocks do not open another CPU session, which
    // takes longer than a block lasts.
    cpu_cannot_take_state_ = true;
    return std::unexpected(EngineError::failed(fmt::format(
        "state layout mismatch between sessions: {} floats on the {}, {} on the CPU", size, device_.display(), cpu_size)));
  }
  // The state is written into the CPU session before it replaces the GPU session.
  fe_->set_state(cpu->handle.get(), state.data());
  qm_core::log::warn(kTarget, "Standard engine: {} failed ({}); continuing on the CPU with the model state preserved",
                     device_.display(), gpu_failure);
  handle_ = std::move(cpu->handle);
  hop_ = cpu->hop;
  device_ = ComputeDevice::cpu();

  // The whole block runs again from its start, overwriting anything the failed run wrote into
  // output.
  auto ran = run_samples(*fe_, handle_.get(), input, output.data());
  if (!ran) return std::unexpected(EngineError::failed(fmt::format("FastEnhancer processing failed: {}", ran.error())));
  return std::move(output);
}

}  // namespace qm_engine
