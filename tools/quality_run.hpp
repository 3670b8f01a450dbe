#pragma once
// The quality check: clean synthetic speech mixed with noises at several SNRs, run through each engine
// in the 48 kHz pipeline (exactly as qm-enhance runs it) and, as the reference, through the published
// network directly at 16 kHz; scale-invariant SDR before and after, scored at 16 kHz.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qm-core/engine.hpp"
#include "qm-core/result.hpp"

namespace qm_tools::quality {

struct Speech {
  std::vector<float> clean;                 // the target talker at 48 kHz, ending in silence
  std::vector<std::vector<float>> talkers;  // the babble voices at 48 kHz
};

// Reads "speech_1.wav" ... (up to `sentences` of them, joined with short pauses) and every
// "babble_N.wav" from the folder, at 48 kHz; the target speech is scaled to -26 dBFS RMS.
qm_core::Result<Speech> load_speech(const std::filesystem::path& folder, std::size_t sentences);

struct Mixture {
  std::string noise;
  double snr_db = 0;
  std::vector<float> samples;  // 48 kHz
};

// Noise names: "white", "pink", "babble", "hum".
qm_core::Result<std::vector<Mixture>> make_mixtures(const Speech& speech, const std::vector<std::string>& noises,
                                                    const std::vector<double>& snrs_db);

// One engine under test. `build` makes a fresh engine for each pipeline run (a null engine is "off");
// `direct`, when set, runs the published network on a whole 16 kHz signal from a fresh state.
struct Contender {
  std::string name;
  std::string label;
  std::function<qm_core::Result<std::unique_ptr<qm_core::Engine>>()> build;
  std::function<qm_core::Result<std::vector<float>>(std::span<const float>)> direct;
};

struct Row {
  std::string engine;
  std::string noise;
  double snr_db = 0;
  double before = 0;                 // SI-SDR of the mixture
  double after = 0;                  // SI-SDR through the 48 kHz pipeline
  std::optional<double> direct;      // SI-SDR of the direct 16 kHz run
  // SI-SDR of the direct run followed by what the pipeline does after the engine (80 Hz high-pass and
  // noise gate): the figure the pipeline's own run should reach.
  std::optional<double> direct_post;
};

struct Delays {
  std::size_t pipeline_48k = 0;              // samples at 48 kHz
  std::optional<std::size_t> direct_16k;     // samples at 16 kHz
};

struct EngineResult {
  std::string engine;
  std::string label;
  Delays delays;
  std::vector<Row> rows;
};

// Runs every mixture through the contender; the delays are found once on the clean speech.
qm_core::Result<EngineResult> evaluate(const Contender& contender, const Speech& speech,
                                       const std::vector<Mixture>& mixtures);

// SI-SDR of the clean speech after only what the pipeline does behind every engine at 16 kHz (80 Hz
// high-pass and noise gate), scored like the rows: the most a perfect engine could reach.
double post_processing_ceiling(const Speech& speech);

struct Summary {
  double mean_gain = 0;                  // after - before
  std::optional<double> mean_direct_gain;
  std::optional<double> mean_raw_distance;  // after - direct
  std::optional<double> mean_distance;      // after - direct_post
  std::optional<double> max_distance;       // largest |after - direct_post|
};
Summary summarise(const EngineResult& result);

// The table of every row, then one summary line per engine.
std::string format_table(const std::vector<EngineResult>& results);

}  // namespace qm_tools::quality
