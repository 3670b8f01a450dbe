#pragma once
// Builds the engine of a kind for a session start, with the label the status shows.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qm-core/engine.hpp"
#include "qm-core/result.hpp"

namespace qm_engine {

struct BuiltEngine {
  std::string label;
  std::unique_ptr<qm_core::Engine> engine;  // none for Off
  // Cpu or Gpu as the engine actually runs; for Off the requested choice unchanged.
  qm_core::DeviceChoice device = qm_core::DeviceChoice::Cpu;
};

// The models folder is the one `models_dir` chose; verbose reaches the standard engine's session only.
// Every failure returns its text and builds nothing.
qm_core::Result<BuiltEngine> build_engine(qm_core::EngineKind kind, qm_core::DeviceChoice device,
                                          const std::filesystem::path& models_folder, bool verbose);

// The same with the development folder of the model lookup given, for tests.
qm_core::Result<BuiltEngine> build_engine_in(qm_core::EngineKind kind, qm_core::DeviceChoice device,
                                             const std::filesystem::path& models_folder, bool verbose,
                                             const std::optional<std::filesystem::path>& dev_dir);

// Whether the models folder, or the development folder of the lookup, holds the weights file the kind
// reads (a regular file; its content is not checked). Off reads none.
bool has_weights(qm_core::EngineKind kind, const std::filesystem::path& models_folder);
bool has_weights_in(qm_core::EngineKind kind, const std::filesystem::path& models_folder,
                    const std::optional<std::filesystem::path>& dev_dir);

}  // namespace qm_engine
