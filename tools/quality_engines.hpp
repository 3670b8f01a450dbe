#pragma once
// The engines the quality check compares, each built by the engine factory exactly as a session builds
// it, with the published network run directly through ONNX Runtime at 16 kHz as its reference.
#include <filesystem>

#include "qm-core/engine.hpp"
#include "tools/quality_run.hpp"

namespace qm_tools::quality {

// `models` is the folder the factory reads (as from models_dir); `reference_models` holds the published
// DTLN stages ("dtln/model_1.onnx", "dtln/model_2.onnx").
qm_core::Result<Contender> contender(qm_core::EngineKind kind, const std::filesystem::path& models,
                                     const std::filesystem::path& reference_models);

}  // namespace qm_tools::quality
