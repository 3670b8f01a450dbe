#pragma once
// The pieces of the quality check: test noises, mixing at a signal-to-noise ratio, the 48 -> 16 kHz
// decimator the scores are taken with, delay search and scale-invariant SDR.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm_tools::quality {

inline constexpr double kMixRate = 48000.0;
inline constexpr double kScoreRate = 16000.0;

// Gaussian white noise of unit variance from a fixed seed (the same numbers on every platform).
std::vector<float> white_noise(std::size_t count, std::uint32_t seed);
// Pink (1/f) noise: white noise through a fixed sum of leaky integrators, unit variance.
std::vector<float> pink_noise(std::size_t count, std::uint32_t seed);
// Mains hum at 50 Hz with its harmonics up to 400 Hz, falling off as 1/k, at the given rate.
std::vector<float> hum(std::size_t count, double rate);
// Talkers over each other: each one scaled to unit RMS, looped to fill `count`, started at staggered
// offsets, then summed.
std::vector<float> babble(const std::vector<std::vector<float>>& talkers, std::size_t count);

double energy(std::span<const float> x);
// speech + g·noise with g chosen so that the energies of speech and g·noise differ by `snr_db` in the
// band that is scored (both measured after decimation to 16 kHz).
std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise, double snr_db);

// 48 kHz -> 16 kHz through a linear-phase low-pass (cut-off 7.6 kHz) with its delay taken out, so
// output sample m lines up with input sample 3m.
std::vector<float> decimate_to_score_rate(std::span<const float> x48);

// Scale-invariant signal-to-distortion ratio in dB of `estimate` against `reference` (both made zero
// mean over their common length).
double si_sdr(std::span<const float> estimate, std::span<const float> reference);

// The lag in [0, max_lag] at which `output` best matches `reference` (largest normalised correlation):
// output[t + lag] ~ reference[t].
std::size_t find_delay(std::span<const float> reference, std::span<const float> output, std::size_t max_lag);

// output[lag, lag + length), with zeros where the output has ended.
std::vector<float> shifted(std::span<const float> output, std::size_t lag, std::size_t length);

// What the pipeline does after the engine, at the engine's rate: the 80 Hz high-pass, then the noise
// gate, both from a fresh state.
std::vector<float> pipeline_post_processing(std::span<const float> engine_output, double rate);

}  // namespace qm_tools::quality
