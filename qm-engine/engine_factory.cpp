/*
 * Builds the engine for a chosen kind, together with a status label and the device it ends up on.
 * The public build_engine and has_weights look up development_dir() and pass it to the _in forms,
 * which tests call with their own folder. Each kind's builder finds its weights file through
 * model_path_in, then calls that engine's create and passes any error back as text. Off loads no
 * file and returns a null engine. has_weights_in only checks that the path passes
 * is_regular_file_no_link and never reads the file.
 */
#include "qm-engine/engine_factory.hpp"

#include <vector>

#include <fmt/format.h>

#include "qm-engine/low_power/dtln_weights.hpp"
#include "qm-core/file_bytes.hpp"
#include "qm-engine/high_quality/high_quality_engine.hpp"
#include "qm-engine/low_power/low_power_engine.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-engine/standard/standard.hpp"

namespace qm_engine {

using qm_core::DeviceChoice;
using qm_core::EngineKind;
using qm_core::fail;
using qm_core::Result;

namespace {

// The weights file each kind reads; none for Off.
std::string_view weights_file(EngineKind kind) {
  // The switch names all four enumerators. A value outside them falls through to the empty name
  // below, and has_weights_in reports an empty name as absent.
  switch (kind) {
    case EngineKind::Standard: return "fastenhancer_b.onnx";
    case EngineKind::High: return "fe.q8";
    case EngineKind::LowPower: return "dtln.bin";
    // has_weights_in answers true for Off before it gets here, so this empty name is never looked
    // up.
    case EngineKind::Off: return {};
  }
  return {};
}

Result<BuiltEngine> build_standard(DeviceChoice device, const std::filesystem::path& models_folder, bool verbose,
                                   const std::optional<std::filesystem::path>& dev_dir) {
  const auto cpu_model = model_path_in(models_folder, weights_file(EngineKind::Standard), dev_dir);
  std::optional<std::filesystem::path> gpu_model = model_path_in(models_folder, "fastenhancer_b_gpu.onnx", dev_dir);
  // The GPU model is optional: when its path is not a regular file it is dropped, and create
  // receives only the CPU model.
  if (!is_regular_file_no_link(*gpu_model)) gpu_model.reset();
  auto engine = StandardEngine::create(cpu_model, gpu_model, device, verbose);
  if (!engine) return fail(engine.error().display());
  // The label and the returned choice follow the device the engine reports, not the one requested.
  // For example, a Gpu request that the engine serves on CPU comes back as DeviceChoice::Cpu.
  const ComputeDevice used = (*engine)->device();
  return BuiltEngine{"Standard (fastenhancer_b, 16 kHz) on " + used.display(), std::move(*engine),
                     used.is_cpu() ? DeviceChoice::Cpu : DeviceChoice::Gpu};
}

Result<BuiltEngine> build_high_quality(const std::filesystem::path& models_folder,
                                       const std::optional<std::filesystem::path>& dev_dir) {
  auto engine = HighQualityEngine::create(model_path_in(models_folder, weights_file(EngineKind::High), dev_dir));
  if (!engine) return std::unexpected(engine.error());
  return BuiltEngine{"High quality (FastEnhancer-Medium, 48 kHz) on CPU", std::move(*engine), DeviceChoice::Cpu};
}

Result<BuiltEngine> build_low_power(const std::filesystem::path& models_folder, const std::optional<std::filesystem::path>& dev_dir) {
  const auto path = model_path_in(models_folder, weights_file(EngineKind::LowPower), dev_dir);
  // This lambda is called at once, so a failed read and a failed parse both become one Result.
  // Only the read failure adds the file path to its message.
  auto weights = [&]() -> Result<DtlnWeights> {
    auto bytes = qm_core::read_file_bytes(path);
    if (!bytes) return fail(fmt::format("The DTLN weights could not be read ({}): {}", path.string(), bytes.error().text));
    return read_dtln_weights(*bytes);
  }();
  if (!weights) return std::unexpected(weights.error());
  auto engine = LowPowerEngine::create(*weights);
  if (!engine) return std::unexpected(engine.error());
  return BuiltEngine{"Low power (DTLN, 16 kHz) on CPU", std::move(*engine), DeviceChoice::Cpu};
}

}  // namespace

Result<BuiltEngine> build_engine_in(EngineKind kind, DeviceChoice device, const std::filesystem::path& models_folder,
                                    bool verbose, const std::optional<std::filesystem::path>& dev_dir) {
  switch (kind) {
    case EngineKind::Standard:
      return build_standard(device, models_folder, verbose, dev_dir);
    case EngineKind::High:
      return build_high_quality(models_folder, dev_dir);
    case EngineKind::LowPower:
      return build_low_power(models_folder, dev_dir);
    case EngineKind::Off:
      // Off returns a null engine and hands back the requested device unchanged, and it never
      // fails.
      return BuiltEngine{"suppression off: microphone passed straight through", nullptr, device};
  }
  // This is reached only for a value outside the enumerators. For example,
  // static_cast<EngineKind>(7) gives "unknown engine kind 7".
  return fail(fmt::format("unknown engine kind {}", static_cast<int>(kind)));
}

bool has_weights_in(EngineKind kind, const std::filesystem::path& models_folder,
                    const std::optional<std::filesystem::path>& dev_dir) {
  if (kind == EngineKind::Off) return true;
  const std::string_view file = weights_file(kind);
  // An empty name, which only a kind outside the enumerators produces, is reported as missing
  // weights.
  return !file.empty() && is_regular_file_no_link(model_path_in(models_folder, file, dev_dir));
}

bool has_weights(EngineKind kind, const std::filesystem::path& models_folder) {
  return has_weights_in(kind, models_folder, development_dir());
}

Result<BuiltEngine> build_engine(EngineKind kind, DeviceChoice device, const std::filesystem::path& models_folder,
                                 bool verbose) {
  return build_engine_in(kind, device, models_folder, verbose, development_dir());
}

}  // namespace qm_engine
