/*
 * Runs the check's audio path: load_speech joins and levels the speech clips at 48 kHz,
 * make_mixtures adds each noise at each SNR, evaluate sends every mixture through a freshly built
 * pipeline and, when present, the direct network, and summarise and format_table turn the rows
 * into averages and a table. evaluate measures the delays on the clean speech first, because every
 * mixture row is aligned with those same delays. All scores are taken at 16 kHz against the clean
 * reference with its last kScoreTail samples left out.
 */
#include "tools/quality_run.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tools/enhance.hpp"
#include "tools/quality.hpp"
#include "qm-core/wav/wav_io.hpp"

namespace qm_tools::quality {

namespace {

constexpr double kTargetRms = 0.05;  // -26 dBFS
constexpr double kPause = 0.3;       // seconds between sentences
constexpr double kTail = 0.6;        // seconds of silence after the last sentence
// The scores leave out the last half second, which the engines' delays push past the output's end.
constexpr std::size_t kScoreTail = 8000;
// Longest delay searched for at 16 kHz (250 ms).
constexpr std::size_t kMaxLag16 = 4000;
// The direct runs are fed whole windows of the larger of the two networks' hops.
constexpr std::size_t kDirectGranule = 512;

qm_core::Result<std::vector<float>> read_at_mix_rate(const std::filesystem::path& path) {
  auto audio = qm_wav::read_audio(path.string());
  if (!audio) return std::unexpected(audio.error());
  // Read errors are passed through unchanged; the samples are returned after to_session_rate.
  return to_session_rate(*audio).samples;
}

std::vector<float> padded(std::span<const float> x, std::size_t granule) {
  std::vector<float> out(x.begin(), x.end());
  // Rounds the length up to a multiple of granule with trailing zeros; e.g. 1000 samples with
  // granule 512 become 1024, and an exact multiple is left unchanged.
  out.resize((out.size() + granule - 1) / granule * granule, 0.0f);
  return out;
}

// The pipeline's output, moved back by `lag` samples at 48 kHz and decimated to the scoring rate.
std::vector<float> aligned_pipeline(std::span<const float> out48, std::size_t lag, std::size_t length48) {
  return decimate_to_score_rate(shifted(out48, lag, length48));
}

qm_core::Result<std::vector<float>> run_pipeline(const Contender& c, std::span<const float> input48) {
  // A new engine per call, so no state carries over from one mixture to the next.
  auto engine = c.build();
  if (!engine) return std::unexpected(engine.error());
  qm_wav::Audio audio{kMixRate, std::vector<float>(input48.begin(), input48.end())};
  return enhance(audio, std::move(*engine)).audio.samples;
}

}  // namespace

qm_core::Result<Speech> load_speech(const std::filesystem::path& folder, std::size_t sentences) {
  Speech speech;
  // 0.3 s at 48 kHz is 14400 samples.
  const auto pause = static_cast<std::size_t>(kPause * kMixRate);
  std::size_t found = 0;
  for (std::size_t i = 1; i <= sentences; ++i) {
    const auto path = folder / fmt::format("speech_{}.wav", i);
    // Sentences are read in order from speech_1, and the first missing number ends the list, so
    // any file after a gap is ignored.
    if (!std::filesystem::exists(path)) break;
    auto s = read_at_mix_rate(path);
    if (!s) return std::unexpected(s.error());
    // The pause goes only between sentences, because found is still zero for the first one.
    if (found++ > 0) speech.clean.insert(speech.clean.end(), pause, 0.0f);
    speech.clean.insert(speech.clean.end(), s->begin(), s->end());
  }
  if (found == 0) return qm_core::fail(fmt::format("no speech_1.wav in {}", folder.string()));
  // 0.6 s of silence, 28800 samples.
  speech.clean.insert(speech.clean.end(), static_cast<std::size_t>(kTail * kMixRate), 0.0f);
  const double rms = std::sqrt(energy(speech.clean) / static_cast<double>(speech.clean.size()));
  if (rms <= 0.0) return qm_core::fail("the clean speech is silent");
  // The RMS covers the pauses and the tail too; e.g. an RMS of 0.1 gives a factor of 0.5.
  for (float& v : speech.clean) v = static_cast<float>(v * kTargetRms / rms);

  // Talkers are read from babble_1 until the first missing number; there may be none.
  for (std::size_t i = 1;; ++i) {
    const auto path = folder / fmt::format("babble_{}.wav", i);
    if (!std::filesystem::exists(path)) break;
    auto s = read_at_mix_rate(path);
    if (!s) return std::unexpected(s.error());
    speech.talkers.push_back(std::move(*s));
  }
  return speech;
}

qm_core::Result<std::vector<Mixture>> make_mixtures(const Speech& speech, const std::vector<std::string>& noises,
                                                    const std::vector<double>& snrs_db) {
  const std::size_t n = speech.clean.size();
  std::vector<Mixture> out;
  // Only the random noises advance the seed, so in the default order white gets seed 1 and pink
  // gets seed 2; reordering the list changes which seed each one gets.
  std::uint32_t seed = 1;
  for (const auto& name : noises) {
    std::vector<float> noise;
    if (name == "white")
      noise = white_noise(n, seed++);
    else if (name == "pink")
      noise = pink_noise(n, seed++);
    else if (name == "hum")
      noise = hum(n, kMixRate);
    else if (name == "babble") {
      // Missing talkers are an error only when babble is actually requested.
      if (speech.talkers.empty()) return qm_core::fail("babble needs babble_N.wav talkers");
      noise = babble(speech.talkers, n);
    } else
      return qm_core::fail(fmt::format("unknown noise '{}' (expected white, pink, babble or hum)", name));
    // One noise signal serves every SNR for that noise, with only its gain changed; the rows come
    // out grouped by noise.
    for (double snr : snrs_db) out.push_back(Mixture{name, snr, mix_at_snr(speech.clean, noise, snr)});
  }
  return out;
}

qm_core::Result<EngineResult> evaluate(const Contender& contender, const Speech& speech,
                                       const std::vector<Mixture>& mixtures) {
  EngineResult result{contender.name, contender.label, {}, {}};
  const std::size_t n48 = speech.clean.size();
  const std::vector<float> clean16 = decimate_to_score_rate(speech.clean);
  // At least 12001 samples at 16 kHz (about 0.75 s) are needed, so that the scored length still
  // leaves room for the largest lag.
  if (clean16.size() <= kScoreTail + kMaxLag16) return qm_core::fail("the clean speech is too short to score");
  const std::size_t length = clean16.size() - kScoreTail;
  const auto reference = std::span(clean16).first(length);

  // The pipeline's delay, from the clean speech: the best lag at 16 kHz, then the best of the 48 kHz
  // lags around it.
  auto clean_out = run_pipeline(contender, speech.clean);
  if (!clean_out) return std::unexpected(clean_out.error());
  // Each 16 kHz lag step is 3 samples at 48 kHz, so the five 48 kHz lags from 3·coarse − 2 to
  // 3·coarse + 2 are tried and the one with the best SI-SDR is kept; e.g. coarse 40 tries 118 to
  // 122, and coarse 0 tries 0 to 2.
  const std::size_t coarse = find_delay(reference, decimate_to_score_rate(*clean_out), kMaxLag16);
  double best = -1e300;
  for (std::size_t lag = coarse * 3 >= 2 ? coarse * 3 - 2 : 0; lag <= coarse * 3 + 2; ++lag) {
    const double score = si_sdr(aligned_pipeline(*clean_out, lag, n48), reference);
    if (score > best) {
      best = score;
      result.delays.pipeline_48k = lag;
    }
  }
  if (contender.direct) {
    // The direct delay comes from the padded clean speech; with no direct run, direct_16k stays
    // empty.
    auto direct_clean = contender.direct(padded(clean16, kDirectGranule));
    if (!direct_clean) return std::unexpected(direct_clean.error());
    result.delays.direct_16k = find_delay(reference, *direct_clean, kMaxLag16);
  }

  for (const auto& mixture : mixtures) {
    Row row{contender.name, mixture.noise, mixture.snr_db, 0, 0, std::nullopt, std::nullopt};
    const std::vector<float> mix16 = decimate_to_score_rate(mixture.samples);
    // The mixture has no delay, so it is scored unshifted.
    row.before = si_sdr(std::span(mix16).first(length), reference);
    auto out = run_pipeline(contender, mixture.samples);
    if (!out) return std::unexpected(out.error());
    // The delay measured on clean speech is used for every mixture.
    const std::vector<float> aligned = aligned_pipeline(*out, result.delays.pipeline_48k, n48);
    row.after = si_sdr(std::span(aligned).first(length), reference);
    if (contender.direct) {
      auto direct = contender.direct(padded(mix16, kDirectGranule));
      if (!direct) return std::unexpected(direct.error());
      row.direct = si_sdr(shifted(*direct, *result.delays.direct_16k, length), reference);
      // Post-processing runs on the unshifted direct output, in the same order as in the pipeline,
      // and the same direct delay is removed afterwards.
      row.direct_post = si_sdr(shifted(pipeline_post_processing(*direct, kScoreRate), *result.delays.direct_16k, length),
                               reference);
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

double post_processing_ceiling(const Speech& speech) {
  const std::vector<float> clean16 = decimate_to_score_rate(speech.clean);
  // Clean speech through post-processing alone, without delay compensation; a signal no longer
  // than kScoreTail is scored whole.
  const std::size_t length = clean16.size() > kScoreTail ? clean16.size() - kScoreTail : clean16.size();
  const std::vector<float> post = pipeline_post_processing(clean16, kScoreRate);
  return si_sdr(std::span(post).first(length), std::span(clean16).first(length));
}

Summary summarise(const EngineResult& result) {
  Summary s;
  // With no rows every field keeps its default.
  if (result.rows.empty()) return s;
  double gain = 0, direct_gain = 0, raw = 0, distance = 0, worst = 0;
  bool has_direct = true;
  for (const auto& r : result.rows) {
    gain += r.after - r.before;
    // A row without direct scores marks the whole summary as having none, while the gain still
    // sums over every row.
    if (!r.direct || !r.direct_post) {
      has_direct = false;
      continue;
    }
    direct_gain += *r.direct - r.before;
    raw += r.after - *r.direct;
    distance += r.after - *r.direct_post;
    // The largest absolute distance, starting from 0.
    worst = std::max(worst, std::abs(r.after - *r.direct_post));
  }
  // Every mean divides by the full row count.
  const double n = static_cast<double>(result.rows.size());
  s.mean_gain = gain / n;
  if (has_direct) {
    s.mean_direct_gain = direct_gain / n;
    s.mean_raw_distance = raw / n;
    s.mean_distance = distance / n;
    s.max_distance = worst;
  }
  return s;
}

std::string format_table(const std::vector<EngineResult>& results) {
  std::string out = fmt::format("| {:<9} | {:<6} | {:>3} | {:>6} | {:>8} | {:>6} | {:>6} | {:>11} | {:>8} |\n", "engine",
                                "noise", "SNR", "before", "pipeline", "gain", "direct", "direct+post", "distance");
  out += "|-----------|--------|----:|-------:|---------:|-------:|-------:|------------:|---------:|\n";
  // A missing value prints as "-".
  const auto opt = [](const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : std::string("-"); };
  for (const auto& e : results)
    for (const auto& r : e.rows) {
      // Positive when the pipeline beats direct+post; e.g. 8.40 after and 8.25 direct+post give
      // 0.15.
      const std::optional<double> distance = r.direct_post ? std::optional(r.after - *r.direct_post) : std::nullopt;
      out += fmt::format("| {:<9} | {:<6} | {:>3.0f} | {:>6.2f} | {:>8.2f} | {:>6.2f} | {:>6} | {:>11} | {:>8} |\n",
                         r.engine, r.noise, r.snr_db, r.before, r.after, r.after - r.before, opt(r.direct),
                         opt(r.direct_post), opt(distance));
    }
  out += "\n";
  for (const auto& e : results) {
    const Summary s = summarise(e);
    out += fmt::format("{}: mean gain {:+.2f} dB through the pipeline", e.engine, s.mean_gain);
    if (s.mean_distance)
      out += fmt::format(", {:+.2f} dB direct; pipeline - (direct+post) {:+.2f} dB on average (largest |{:.2f}|), "
                         "pipeline - direct {:+.2f} dB",
                         *s.mean_direct_gain, *s.mean_distance, *s.max_distance, *s.mean_raw_distance);
    // The 48 kHz delay is always printed; the direct delay only when a direct run exists.
    out += fmt::format("; delay {} samples at 48 kHz", e.delays.pipeline_48k);
    if (e.delays.direct_16k) out += fmt::format(" (direct: {} at 16 kHz)", *e.delays.direct_16k);
    out += fmt::format(" [{}]\n", e.label);
  }
  return out;
}

}  // namespace qm_tools::quality
