/*
 * Builds a Contender for an engine kind: a label, a closure that builds a new engine for each
 * pipeline run, and, for standard and low-power, a closure that runs the published network
 * directly at 16 kHz. The factory runs once here, so a missing model fails before any audio is
 * processed, and again inside build every time the caller needs an engine. High and off get no
 * direct closure, so their rows carry no direct scores.
 */
#include "tools/quality_engines.hpp"

#include <fmt/format.h>

#include "qm-engine/engine_factory.hpp"
#include "qm-engine/standard/fe_api.h"
#include "qm-engine/model_lookup.hpp"
#include "qm-engine/low_power/reference/ort_dtln.hpp"

namespace qm_tools::quality {

namespace {

using qm_core::EngineKind;
using qm_core::Result;

// FastEnhancer-B hop by hop with its caches, in one fresh CPU session.
Result<std::vector<float>> fastenhancer_direct(const std::string& model, std::span<const float> input16) {
  FastEnhancerSession* session = fe_create(model.c_str(), 0, 0, 0);
  if (session == nullptr) return qm_core::fail(fmt::format("FastEnhancer reference: {}", fe_last_error()));
  std::vector<float> out(input16.size());
  const int32_t done = fe_process(session, input16.data(), static_cast<int32_t>(input16.size()), out.data());
  // The error text is read before the session is destroyed, and only when fe_process returned a
  // negative count.
  const std::string error = done < 0 ? fe_last_error() : "";
  fe_destroy(session);
  // Any count other than the full input length is treated as failure.
  if (done != static_cast<int32_t>(input16.size()))
    return qm_core::fail(fmt::format("FastEnhancer reference: {}", error));
  return out;
}

// The two published DTLN stages with the magnitude mask on the 512-point spectrum, from a fresh state.
Result<std::vector<float>> dtln_direct(const std::filesystem::path& stages, std::span<const float> input16) {
  // A new runner is opened on each call, so each input starts from the stages' initial state.
  auto runner = qm_engine::reference::OrtDtln::open((stages / "model_1.onnx").string(),
                                                    (stages / "model_2.onnx").string());
  if (!runner) return qm_core::fail(fmt::format("DTLN reference: {}", runner.error()));
  return (*runner)->process(input16);
}

}  // namespace

Result<Contender> contender(EngineKind kind, const std::filesystem::path& models,
                            const std::filesystem::path& reference_models) {
  // Built once here so that a missing model is reported before any work, and for the label.
  auto first = qm_engine::build_engine(kind, qm_core::DeviceChoice::Cpu, models, false);
  if (!first) return std::unexpected(first.error());
  Contender c;
  c.label = first->label;
  // kind and models are captured by value, so the closure outlives this call; each call builds a
  // separate engine.
  c.build = [kind, models]() -> Result<std::unique_ptr<qm_core::Engine>> {
    auto built = qm_engine::build_engine(kind, qm_core::DeviceChoice::Cpu, models, false);
    if (!built) return std::unexpected(built.error());
    return std::move(built->engine);
  };
  switch (kind) {
    case EngineKind::Standard: {
      c.name = "standard";
      const std::string model = qm_engine::model_path(models, "fastenhancer_b.onnx").string();
      c.direct = [model](std::span<const float> in) { return fastenhancer_direct(model, in); };
      break;
    }
    case EngineKind::LowPower: {
      c.name = "low-power";
      const std::filesystem::path stages = reference_models / "dtln";
      // The stage files are checked here so that a missing file is reported before any evaluation.
      if (!std::filesystem::exists(stages / "model_1.onnx") || !std::filesystem::exists(stages / "model_2.onnx"))
        return qm_core::fail(fmt::format("the published DTLN stages are not in {}", stages.string()));
      c.direct = [stages](std::span<const float> in) { return dtln_direct(stages, in); };
      break;
    }
    // High and off have no direct run; their direct columns stay empty.
    case EngineKind::High:
      c.name = "high";
      break;
    case EngineKind::Off:
      c.name = "off";
      break;
  }
  return c;
}

}  // namespace qm_tools::quality
