// qm-enhance: runs a recording through the noise-suppression pipeline offline.
//   qm-enhance [--quality off|standard|low-power|high] [--models DIR] INPUT OUTPUT
// The engine comes from the engine factory, so the tool runs exactly what a session runs.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qm-core/engine.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/model_lookup.hpp"
#include "tools/enhance.hpp"
#include "tools/wav_io.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qm-enhance [--quality off|standard|low-power|high] [--models DIR] INPUT.wav OUTPUT.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string quality = "off";
  std::optional<std::filesystem::path> models_override;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quality" && i + 1 < argc)
      quality = argv[++i];
    else if (arg.starts_with("--quality="))
      quality = arg.substr(10);
    else if (arg == "--models" && i + 1 < argc)
      models_override = argv[++i];
    else if (arg.starts_with("-"))
      return usage();
    else
      paths.push_back(arg);
  }
  if (paths.size() != 2) return usage();

  const auto kind = qm_core::parse_engine_kind(quality);
  if (!kind) {
    fmt::print(stderr, "qm-enhance: {}\n", kind.error());
    return 2;
  }
  auto built = qm_engine::build_engine(*kind, qm_core::DeviceChoice::Cpu, qm_engine::models_dir(models_override), false);
  if (!built) {
    fmt::print(stderr, "qm-enhance: {}\n", built.error());
    return 1;
  }

  auto input = qm_tools::read_audio(paths[0]);
  if (!input) {
    fmt::print(stderr, "qm-enhance: {}\n", input.error());
    return 1;
  }
  const auto result = qm_tools::enhance(qm_tools::to_session_rate(*input), std::move(built->engine));
  if (auto written = qm_tools::write_wav(paths[1], result.audio); !written) {
    fmt::print(stderr, "qm-enhance: {}\n", written.error());
    return 1;
  }
  fmt::print("engine: {}\n", built->label);
  fmt::print("input: {} samples at {} Hz; output: {} samples at 48000 Hz\n", input->samples.size(), input->rate,
             result.audio.samples.size());
  fmt::print("processing per 10 ms chunk over {} chunks: mean {:.4f} ms, p99 {:.4f} ms, max {:.4f} ms\n",
             result.times.chunks, result.times.mean_ms, result.times.p99_ms, result.times.max_ms);
  if (!result.report.empty()) fmt::print("{}\n", result.report);
  return 0;
}
