/*
 * Generates the test noises, mixes them with speech at an SNR measured in the scored band, and
 * supplies the scoring tools: a 48 to 16 kHz decimator, SI-SDR, a delay search, realignment and a
 * replay of the pipeline's high-pass and noise gate. The noise generators feed mix_at_snr, which
 * measures both signals through decimate_to_score_rate so that energy the scores never see does
 * not count towards the ratio. Engine outputs are realigned with find_delay and shifted,
 * decimated, then compared with the clean reference by si_sdr. The only shared state is the
 * decimator's taps, built on its first call.
 */
#include "tools/quality.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "qm-core/biquad.hpp"
#include "qm-core/pipeline.hpp"

namespace qm_tools::quality {

namespace {

// Uniform in (0, 1) from the 32-bit generator, so that the sequence does not depend on the library's
// distributions.
double unit_open(std::mt19937& gen) { return (static_cast<double>(gen()) + 0.5) / 4294967296.0; }

// Multiplies by sqrt(N / energy) so that the mean square becomes 1; e.g. 4 samples with energy 16
// get g = 0.5. Empty or all-zero input is returned unchanged instead of dividing by zero.
void scale_to_unit_rms(std::vector<float>& x) {
  const double e = energy(x);
  if (e <= 0.0) return;
  const double g = std::sqrt(static_cast<double>(x.size()) / e);
  for (float& v : x) v = static_cast<float>(v * g);
}

}  // namespace

std::vector<float> white_noise(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> out(count);
  // Each pass draws two uniforms and fills two samples. unit_open never returns 0, so the log
  // stays finite. A given seed always yields the same samples because mt19937's output sequence is
  // fixed by the C++ standard.
  for (std::size_t i = 0; i < count; i += 2) {
    // Box-Muller: two independent normal values per pair of uniforms.
    const double r = std::sqrt(-2.0 * std::log(unit_open(gen)));
    const double a = 2.0 * std::numbers::pi * unit_open(gen);
    out[i] = static_cast<float>(r * std::cos(a));
    // With an odd count the sine half of the last pair is dropped.
    if (i + 1 < count) out[i + 1] = static_cast<float>(r * std::sin(a));
  }
  return out;
}

std::vector<float> pink_noise(std::size_t count, std::uint32_t seed) {
  // Paul Kellet's refined pinking filter: a sum of six leaky integrators of the white input.
  const std::vector<float> w = white_noise(count, seed);
  std::vector<float> out(count);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = w[i];
    b0 = 0.99886 * b0 + x * 0.0555179;
    b1 = 0.99332 * b1 + x * 0.0750759;
    b2 = 0.96900 * b2 + x * 0.1538520;
    b3 = 0.86650 * b3 + x * 0.3104856;
    b4 = 0.55000 * b4 + x * 0.5329522;
    b5 = -0.7616 * b5 - x * 0.0168980;
    out[i] = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362);
    // b6 is set after the output is formed, so it enters the next sample's sum, one step late.
    b6 = x * 0.115926;
  }
  // The filter sum does not have unit gain, so the result is rescaled to unit RMS like the other
  // generators.
  scale_to_unit_rms(out);
  return out;
}

std::vector<float> hum(std::size_t count, double rate) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    // Eight harmonics, 50 to 400 Hz, with amplitude 1/k and a phase that grows with k; at 48 kHz
    // one 50 Hz period is 960 samples.
    for (int k = 1; k <= 8; ++k) v += std::sin(2.0 * std::numbers::pi * 50.0 * k * t + 0.7 * k) / k;
    out[i] = static_cast<float>(v);
  }
  scale_to_unit_rms(out);
  return out;
}

std::vector<float> babble(const std::vector<std::vector<float>>& talkers, std::size_t count) {
  std::vector<double> sum(count, 0.0);
  std::size_t index = 0;
  for (const auto& talker : talkers) {
    if (talker.empty()) continue;
    std::vector<float> voice = talker;
    scale_to_unit_rms(voice);
    // Staggers the start points: with 3 talkers and a clip of 30000 samples, the talker at index 1
    // starts 10000 samples in. index counts only non-empty talkers, while the divisor counts all
    // of them.
    const std::size_t offset = index * voice.size() / talkers.size();
    // The modulo loops a clip that is shorter than count.
    for (std::size_t t = 0; t < count; ++t) sum[t] += voice[(t + offset) % voice.size()];
    ++index;
  }
  std::vector<float> out(sum.begin(), sum.end());
  // The sum grows with the number of talkers, so it is rescaled to unit RMS after summing in
  // double.
  scale_to_unit_rms(out);
  return out;
}

double energy(std::span<const float> x) {
  double e = 0;
  // Plain sum of squares, not divided by the length.
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise, double snr_db) {
  const std::size_t n = std::min(speech.size(), noise.size());
  const double es = energy(decimate_to_score_rate(speech.first(n)));
  const double en = energy(decimate_to_score_rate(noise.first(n)));
  // Both signals are cut to the shorter length n. g solves es / (g² · en) = 10^(snr/10); e.g. es =
  // en at 10 dB gives g = 1/sqrt(10), about 0.316. Silent noise gives g = 0, and the mixture is
  // the speech alone.
  const double g = en > 0.0 ? std::sqrt(es / (en * std::pow(10.0, snr_db / 10.0))) : 0.0;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(speech[i] + g * noise[i]);
  return out;
}

std::vector<float> decimate_to_score_rate(std::span<const float> x48) {
  // 241-tap Blackman-windowed sinc, cut-off 7.6 kHz at 48 kHz: flat to about 7 kHz, below -70 dB
  // from about 8.2 kHz.
  constexpr int kTaps = 241;
  constexpr int kCentre = kTaps / 2;
  // Built once, on first call, and shared by every later call.
  static const std::vector<double> h = [] {
    std::vector<double> taps(kTaps);
    const double fc = 7600.0 / kMixRate;
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      const double m = k - kCentre;
      // m = 0 takes the sinc's limit, 2·fc.
      const double sinc = m == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * m) / (std::numbers::pi * m);
      const double phase = 2.0 * std::numbers::pi * k / (kTaps - 1);
      const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
      taps[k] = sinc * window;
      sum += taps[k];
    }
    // Normalised to sum to 1, so a constant input passes with gain 1.
    for (double& t : taps) t /= sum;
    return taps;
  }();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(x48.size());
  // ceil(N/3) outputs, output m centred on input 3m; e.g. 10 inputs give 4 outputs centred on 0,
  // 3, 6 and 9.
  std::vector<float> out((x48.size() + 2) / 3);
  for (std::size_t m = 0; m < out.size(); ++m) {
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(3 * m);
    // k0 and k1 clip the taps so that only inputs inside [0, n) are read; samples past either end
    // count as zero, which removes the filter's kCentre-sample delay without padding.
    const int k0 = static_cast<int>(std::max<std::ptrdiff_t>(0, kCentre - centre));
    const int k1 = static_cast<int>(std::min<std::ptrdiff_t>(kTaps, n - centre + kCentre));
    double acc = 0;
    for (int k = k0; k < k1; ++k) acc += h[k] * x48[static_cast<std::size_t>(centre + k - kCentre)];
    out[m] = static_cast<float>(acc);
  }
  return out;
}

// Over the common length both signals are made zero mean, the estimate is projected onto the
// reference (alpha = <e,r>/<r,r>), and the ratio of the projection's energy to what remains is
// returned in dB, so scaling the estimate by any nonzero factor leaves the score unchanged. An
// empty overlap or a constant reference returns 0. The 1e-30 floors keep the log finite, so an
// exact scaled copy gives a very large finite value.
double si_sdr(std::span<const float> estimate, std::span<const float> reference) {
  const std::size_t n = std::min(estimate.size(), reference.size());
  if (n == 0) return 0.0;
  double me = 0, mr = 0;
  for (std::size_t i = 0; i < n; ++i) {
    me += estimate[i];
    mr += reference[i];
  }
  me /= static_cast<double>(n);
  mr /= static_cast<double>(n);
  double er = 0, rr = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = reference[i] - mr;
    er += (estimate[i] - me) * r;
    rr += r * r;
  }
  if (rr <= 0.0) return 0.0;
  const double alpha = er / rr;
  double target = 0, residual = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = alpha * (reference[i] - mr);
    const double d = (estimate[i] - me) - t;
    target += t * t;
    residual += d * d;
  }
  return 10.0 * std::log10(std::max(target, 1e-30) / std::max(residual, 1e-30));
}

std::size_t find_delay(std::span<const float> reference, std::span<const float> output, std::size_t max_lag) {
  // Prefix sums of the output's energy give each lag's window energy for the normalisation.
  std::vector<double> prefix(output.size() + 1, 0.0);
  for (std::size_t i = 0; i < output.size(); ++i) prefix[i + 1] = prefix[i] + double(output[i]) * output[i];
  std::size_t best = 0;
  double best_score = -1e300;
  // Lags stop at max_lag or at the output's end, whichever comes first. An empty output returns
  // lag 0.
  for (std::size_t lag = 0; lag <= max_lag && lag < output.size(); ++lag) {
    const std::size_t n = std::min(reference.size(), output.size() - lag);
    // Eight partial sums keep the loop vectorisable without reassociating floating point.
    double acc[8] = {};
    std::size_t t = 0;
    for (; t + 8 <= n; t += 8)
      for (int j = 0; j < 8; ++j) acc[j] += double(reference[t + j]) * output[t + lag + j];
    double c = acc[0] + acc[1] + acc[2] + acc[3] + acc[4] + acc[5] + acc[6] + acc[7];
    for (; t < n; ++t) c += double(reference[t]) * output[t + lag];
    // Energy of output[lag, lag + n), read from the prefix sums in constant time.
    const double e = prefix[lag + n] - prefix[lag];
    // Dividing by the window's root energy keeps loud stretches from winning by level alone. A
    // silent window can never replace the best, and only a strictly larger score does, so ties
    // keep the smaller lag and an all-silent output returns 0.
    const double score = e > 0.0 ? c / std::sqrt(e) : -1e300;
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

std::vector<float> shifted(std::span<const float> output, std::size_t lag, std::size_t length) {
  std::vector<float> out(length, 0.0f);
  // The result always has exactly length samples, with zeros where lag + t runs past the output.
  for (std::size_t t = 0; t < length && t + lag < output.size(); ++t) out[t] = output[t + lag];
  return out;
}

std::vector<float> pipeline_post_processing(std::span<const float> engine_output, double rate) {
  std::vector<float> out(engine_output.begin(), engine_output.end());
  // The corner is passed as a fraction of Nyquist; e.g. 80 / 8000 = 0.01 at 16 kHz.
  qm_core::Biquad highpass = qm_core::butterworth_highpass(80.0 / (rate * 0.5));
  highpass.process(out);
  qm_core::NoiseGate gate(rate);
  gate.process(out);
  return out;
}

}  // namespace qm_tools::quality
