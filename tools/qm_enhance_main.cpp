// qm-enhance: runs a recording through the noise-suppression pipeline offline.
//   qm-enhance [--quality off|standard|low-power|high] [--models DIR] INPUT OUTPUT
// The engine comes from the engine factory, so the tool runs exactly what a session runs.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qm-core/engine.hpp"
#include "qm-core/os_error.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/high_quality/stft.hpp"
#include "qm-engine/low_power/dtln_weights.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-engine/standard/standard.hpp"
#include "tools/enhance.hpp"
#include "tools/wav_write.hpp"

namespace {

using qm_core::EngineKind;

// Printed first by both the help and the usage errors.
constexpr std::string_view kUsage =
    "usage: qm-enhance [--quality off|standard|low-power|high] [--models DIR] INPUT OUTPUT\n";

constexpr std::string_view kHelp =
    "Runs a recording through Quellmark's noise suppression offline, exactly as a live session\n"
    "processes the microphone: resampled to 48 kHz, in 10 ms chunks, through the same engine and pipeline.\n"
    "\n"
    "Options:\n"
    "  --quality Q    the engine: standard (the default), low-power, high, or off (no engine,\n"
    "                 the input only converted)\n"
    "  --models DIR   read the model file from DIR instead of the installed or development folder\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "INPUT is any file libsndfile reads (WAV, FLAC, Ogg, ...), at any sample rate.\n"
    "OUTPUT is written as a 48 kHz mono 32-bit float WAV file, mixed down from all channels of the\n"
    "input. The end of the input is followed by silence until everything has come out, so the output\n"
    "covers the whole input and is longer by the engine delay, which is printed; the output appears\n"
    "only when it is complete.\n";

// Reports a bad command line with exit status 2; an empty message prints only the usage lines.
int usage_error(std::string_view message) {
  if (!message.empty()) fmt::print(stderr, "qm-enhance: {}\n", message);
  fmt::print(stderr, "{}Try 'qm-enhance --help' for more information.\n", kUsage);
  return 2;
}

// Reports a runtime failure with exit status 1.
int failure(std::string_view message) {
  fmt::print(stderr, "qm-enhance: {}\n", message);
  return 1;
}

// The model file each engine reads.
std::string_view model_file(EngineKind kind) {
  // Off has no model file, so it falls through to an empty name.
  switch (kind) {
    case EngineKind::Standard:
      return "fastenhancer_b.onnx";
    case EngineKind::LowPower:
      return "dtln.bin";
    case EngineKind::High:
      return "fe.q8";
    case EngineKind::Off:
      break;
  }
  return {};
}

// How far the engine's output lags its input, in samples at the session rate: the streaming
// FastEnhancer-B model one hop at 16 kHz, DTLN a window less a hop at 16 kHz, the high-quality
// engine's transform a frame less a hop at 48 kHz.
std::size_t engine_delay(EngineKind kind) {
  // Rounds up the lag converted to the session rate, so a fraction of a sample still counts; e.g.
  // 10 samples at 16000 Hz become 30.
  auto at_session_rate = [](double samples, double rate) {
    return static_cast<std::size_t>(std::ceil(samples * qm_tools::kSessionRate / rate));
  };
  switch (kind) {
    case EngineKind::Standard:
      return at_session_rate(qm_engine::StandardEngine::kHop, qm_engine::StandardEngine::kSampleRate);
    case EngineKind::LowPower:
      return at_session_rate(qm_engine::kDtlnWindow - qm_engine::kDtlnHop, 16000);
    case EngineKind::High:
      // The ratio here is 1, so the value passes through unchanged.
      return at_session_rate(qm_engine::native::kStftHistory, 48000);
    case EngineKind::Off:
      break;
  }
  return 0;
}

// Finds out before any work whether the output can be written: a folder that can take a new file,
// and a name that is not a folder.
qm_core::Status check_output(const std::string& path) {
  std::error_code ec;
  // A failed check leaves ec set and counts as not a folder, so the probe below decides.
  if (std::filesystem::is_directory(path, ec)) return qm_core::fail(fmt::format("cannot write '{}': it is a folder", path));
  // mkostemp replaces the six X with a unique suffix and creates the file in the output's folder.
  // This proves the folder takes new files without touching an existing output.
  std::string probe = path + ".XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return qm_core::fail(fmt::format("cannot write '{}': {}", path, qm_core::io_error_text(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string quality = "standard";
  std::optional<std::filesystem::path> models_override;
  std::vector<std::string> paths;
  // After a lone -- every argument is a path, even one starting with a dash.
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Paths and options may be interleaved; anything not starting with a dash is positional.
    if (options_done || !arg.starts_with("-")) {
      paths.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("{}\n{}", kUsage, kHelp);
      return 0;
    } else if (arg == "--version") {
      fmt::print("qm-enhance {}\n", QM_VERSION);
      return 0;
    } else if (arg == "--quality" || arg == "--models") {
      // An option whose value would be past the last argument is a usage error instead of reading
      // beyond argv.
      if (i + 1 == argc) return usage_error(fmt::format("option '{}' needs a value", arg));
      if (arg == "--quality")
        quality = argv[++i];
      else
        models_override = argv[++i];
    } else if (arg.starts_with("--quality=")) {
      // 10 is the length of --quality=, which leaves only the value; the 9 below is the length of
      // --models=.
      quality = arg.substr(10);
    } else if (arg.starts_with("--models=")) {
      models_override = arg.substr(9);
    } else {
      return usage_error(fmt::format("unknown option '{}'", arg));
    }
  }
  if (paths.size() != 2) return usage_error(paths.size() < 2 ? "INPUT and OUTPUT are needed" : "too many files");
  const std::string& input_path = paths[0];
  const std::string& output_path = paths[1];

  // An unknown quality name is a usage error, reported with the parser's own message.
  const auto kind = qm_core::parse_engine_kind(quality);
  if (!kind) return usage_error(kind.error());
  // With an override and a real engine, the model file must be present in that folder. This is
  // checked before any audio is read.
  if (models_override && *kind != EngineKind::Off) {
    const auto file = *models_override / model_file(*kind);
    if (!qm_engine::is_regular_file_no_link(file))
      return failure(fmt::format("the models folder '{}' has no {}", models_override->string(), model_file(*kind)));
  }
  // The output is probed before reading and processing, so a long run does not end in a write
  // failure that was knowable at the start.
  if (auto writable = check_output(output_path); !writable) return failure(writable.error());

  auto input = qm_wav::read_audio(input_path);
  if (!input) return failure(input.error());
  // A truncated file only draws a warning; the duration shown is taken from the samples actually
  // read.
  if (auto cut = qm_wav::short_wav_data(input_path))
    fmt::print(stderr,
               "qm-enhance: warning: '{}' is cut short: its header announces {} bytes of audio but the file "
               "holds {}; processing the {:.3f} s that are there\n",
               input_path, cut->announced_bytes, cut->present_bytes,
               static_cast<double>(input->samples.size()) / input->rate);

  // The engine is built on the CPU from the overridden or default models folder; a failure ends
  // the run before any processing.
  auto built = qm_engine::build_engine(*kind, qm_core::DeviceChoice::Cpu, qm_engine::models_dir(models_override), false);
  if (!built) return failure(built.error());

  const std::size_t delay = engine_delay(*kind);
  // The input is first brought to 48 kHz, ceil(n × 48000 ÷ rate) samples, then padded with silence
  // until the output is delay samples longer. For example, 44100 samples at 44100 Hz become 48000
  // plus delay.
  const auto result = qm_tools::enhance(qm_tools::to_session_rate(*input), std::move(built->engine), delay);
  // The file is written before any statistics are printed, so a write failure leaves standard
  // output empty.
  if (auto written = qm_tools::write_wav(output_path, result.audio); !written) return failure(written.error());
  fmt::print("engine: {}\n", built->label);
  fmt::print("input: {} samples at {} Hz; output: {} samples at 48000 Hz\n", input->samples.size(), input->rate,
             result.audio.samples.size());
  // Samples become milliseconds at 48 kHz; e.g. 480 samples print as 10.0 ms.
  fmt::print("engine delay: {:.1f} ms ({} samples at 48000 Hz)\n",
             static_cast<double>(delay) * 1000.0 / qm_tools::kSessionRate, delay);
  // The figures are wall-clock times per pipeline call, including the silence chunks fed after the
  // input.
  fmt::print("processing per 10 ms chunk over {} chunks: mean {:.4f} ms, p99 {:.4f} ms, max {:.4f} ms\n",
             result.times.chunks, result.times.mean_ms, result.times.p99_ms, result.times.max_ms);
  // The report is empty when the pipeline produced none.
  if (!result.report.empty()) fmt::print("{}\n", result.report);
  return 0;
}
