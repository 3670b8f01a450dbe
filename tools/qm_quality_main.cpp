// qm-quality: the quality check. Mixes synthetic speech with white, pink, babble and hum noise at
// 0, 5 and 10 dB SNR, runs every mixture through each engine in the 48 kHz pipeline and through the
// published network directly at 16 kHz, and prints the SI-SDR table (scored at 16 kHz).
// Columns: the mixture ("before"), the pipeline's output and its gain, the direct run, the direct run
// followed by the pipeline's own post-processing (80 Hz high-pass, noise gate) and the distance of the
// pipeline from that. The check: "off" gains exactly 0 and each engine's mean distance stays within
// 0.3 dB; the exit status is 1 when it fails.
//   qm-quality [--speech DIR] [--sentences N] [--engines off,standard,low-power] [--noises ...]
//              [--snrs 0,5,10] [--models DIR] [--reference-models DIR]
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qm-engine/model_lookup.hpp"
#include "tools/quality_engines.hpp"
#include "tools/quality_run.hpp"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: qm-quality [--speech DIR] [--sentences N] [--engines off,standard,low-power]\n"
               "                  [--noises white,pink,babble,hum] [--snrs 0,5,10] [--models DIR]\n"
               "                  [--reference-models DIR]\n");
  return 2;
}

// Largest distance to the direct run, on average over an engine's rows, that the check accepts.
constexpr double kMaxMeanDistance = 0.3;

}  // namespace

int main(int argc, char** argv) {
  std::string speech_dir = QM_QUALITY_SPEECH_DIR;
  std::size_t sentences = 4;
  std::vector<std::string> engines = {"off", "standard", "low-power"};
  std::vector<std::string> noises = {"white", "pink", "babble", "hum"};
  std::vector<double> snrs = {0, 5, 10};
  std::optional<std::filesystem::path> models_override;
  std::filesystem::path reference_models = std::filesystem::path(QM_SHARED_DIR) / "models";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    try {
      if (arg == "--speech")
        speech_dir = value;
      else if (arg == "--sentences")
        sentences = std::stoul(value);
      else if (arg == "--engines")
        engines = split(value);
      else if (arg == "--noises")
        noises = split(value);
      else if (arg == "--snrs") {
        snrs.clear();
        for (const auto& s : split(value)) snrs.push_back(std::stod(s));
      } else if (arg == "--models")
        models_override = value;
      else if (arg == "--reference-models")
        reference_models = value;
      else
        return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  auto speech = qm_tools::quality::load_speech(speech_dir, sentences);
  if (!speech) {
    fmt::print(stderr, "qm-quality: {}\n", speech.error());
    return 1;
  }
  auto mixtures = qm_tools::quality::make_mixtures(*speech, noises, snrs);
  if (!mixtures) {
    fmt::print(stderr, "qm-quality: {}\n", mixtures.error());
    return 2;
  }
  const auto models = qm_engine::models_dir(models_override);
  fmt::print("speech: {:.1f} s from {} ({} babble talkers); models: {}\n",
             static_cast<double>(speech->clean.size()) / 48000.0, speech_dir, speech->talkers.size(),
             models.string());
  fmt::print("clean speech through the pipeline's 80 Hz high-pass and noise gate alone: {:.2f} dB SI-SDR\n",
             qm_tools::quality::post_processing_ceiling(*speech));

  std::vector<qm_tools::quality::EngineResult> results;
  for (const auto& name : engines) {
    const auto kind = qm_core::parse_engine_kind(name);
    if (!kind) {
      fmt::print(stderr, "qm-quality: {}\n", kind.error());
      return 2;
    }
    auto c = qm_tools::quality::contender(*kind, models, reference_models);
    if (!c) {
      fmt::print(stderr, "qm-quality: {}: {}\n", name, c.error());
      return 1;
    }
    auto r = qm_tools::quality::evaluate(*c, *speech, *mixtures);
    if (!r) {
      fmt::print(stderr, "qm-quality: {}: {}\n", name, r.error());
      return 1;
    }
    results.push_back(std::move(*r));
  }
  fmt::print("\n{}\n", qm_tools::quality::format_table(results));

  bool ok = true;
  for (const auto& r : results) {
    const auto s = qm_tools::quality::summarise(r);
    if (r.engine == "off" && s.mean_gain != 0.0) {
      fmt::print("check failed: off changes the SI-SDR by {:+.4f} dB\n", s.mean_gain);
      ok = false;
    }
    if (s.mean_distance && std::abs(*s.mean_distance) > kMaxMeanDistance) {
      fmt::print("check failed: {} is {:+.2f} dB from the direct run on average (limit {:.1f})\n", r.engine,
                 *s.mean_distance, kMaxMeanDistance);
      ok = false;
    }
  }
  fmt::print("{}\n", ok ? "quality check passed" : "quality check FAILED");
  return ok ? 0 : 1;
}
