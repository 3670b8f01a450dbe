#include "qm-engine/low_power/low_power_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qm-core/log.hpp"

namespace qm_engine {
namespace {

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// tanh in single precision from one exponential: (1 - e^(-2|v|)) / (1 + e^(-2|v|)) with the sign of v.
// Within a few units of 1e-7 of the library's tanhf, at a fraction of its cost.
inline float tanh_fast(float v) {
  const float t = std::exp(-2.0f * std::abs(v));
  return std::copysign((1.0f - t) / (1.0f + t), v);
}

}  // namespace

qm_core::Result<std::unique_ptr<LowPowerEngine>> LowPowerEngine::create(const DtlnWeights& weights) {
  auto fft = RealFft512::create();
  if (!fft) return std::unexpected(fft.error());
  qm_core::log::info("qm_engine::low_power", "DTLN processor initialized (sampleRate: {}, blockShift: {})",
                     kInfo.sample_rate, kInfo.hop);
  return std::unique_ptr<LowPowerEngine>(new LowPowerEngine(weights, std::move(*fft)));
}

LowPowerEngine::LowPowerEngine(const DtlnWeights& w, RealFft512 fft)
    : lstm1_(pack(w.lstm1)),
      lstm2_(pack(w.lstm2)),
      lstm3_(pack(w.lstm3)),
      lstm4_(pack(w.lstm4)),
      mask1_(pack(w.mask1)),
      encoder_(pack(w.encoder)),
      mask2_(pack(w.mask2)),
      decoder_(pack(w.decoder)),
      norm_epsilon_(w.norm_epsilon),
      norm_scale_(w.norm_scale),
      norm_offset_(w.norm_offset),
      fft_(std::move(fft)) {}

LowPowerEngine::Lstm LowPowerEngine::pack(const LstmWeights& l) {
  Lstm out;
  out.input = l.input;
  out.w = PaddedMatrix::zeros(kDtlnGates, l.input + kDtlnUnits);
  out.w.place(l.w_ih.data(), l.input, 0);
  out.w.place(l.w_hh.data(), kDtlnUnits, l.input);
  out.bias = l.bias;
  out.xh.assign(out.w.stride, 0.0f);
  return out;
}

LowPowerEngine::Dense LowPowerEngine::pack(const DenseWeights& d) {
  Dense out;
  out.w = PaddedMatrix::zeros(d.outputs(), d.input);
  out.w.place(d.w.data(), d.input, 0);
  out.bias = d.bias;
  out.x.assign(out.w.stride, 0.0f);
  return out;
}

void LowPowerEngine::lstm_step(Lstm& lstm, const float* x, std::size_t index, float* out) {
  float* state = states_[index].data();
  std::memcpy(lstm.xh.data(), x, lstm.input * sizeof(float));
  float* h_in = lstm.xh.data() + lstm.input;
  for (std::size_t k = 0; k < kDtlnUnits; ++k) h_in[k] = state[2 * k];
  matvec(lstm.w, lstm.xh.data(), lstm.bias.data(), gates_.data());
  for (std::size_t k = 0; k < kDtlnUnits; ++k) {
    const float i = sigmoid(gates_[k]);
    const float f = sigmoid(gates_[kDtlnUnits + k]);
    const float g = tanh_fast(gates_[2 * kDtlnUnits + k]);
    const float o = sigmoid(gates_[3 * kDtlnUnits + k]);
    const float c = f * state[2 * k + 1] + i * g;
    const float h = o * tanh_fast(c);
    state[2 * k] = h;
    state[2 * k + 1] = c;
    out[k] = h;
  }
}

void LowPowerEngine::dense(Dense& layer, const float* x, float* y) {
  std::memcpy(layer.x.data(), x, layer.w.columns * sizeof(float));
  matvec(layer.w, layer.x.data(), layer.bias.data(), y);
}

void LowPowerEngine::hop(const float* in, float* out) {
  // 1. Slide the window and copy it into the transform's input.
  std::memmove(window_.data(), window_.data() + kDtlnHop, (kDtlnWindow - kDtlnHop) * sizeof(float));
  std::memcpy(window_.data() + kDtlnWindow - kDtlnHop, in, kDtlnHop * sizeof(float));
  std::ranges::copy(window_, fft_.forward_input().begin());

  // 2. Magnitudes and phases of the 257 bins.
  fft_.forward();
  std::array<float, kDtlnBins> magnitude;
  std::array<float, kDtlnBins> phase;
  const auto spectrum = fft_.forward_output();
  for (std::size_t k = 0; k < kDtlnBins; ++k) {
    magnitude[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    phase[k] = std::atan2(spectrum[k].imag(), spectrum[k].real());
  }

  // 3. Core 1: the magnitude mask.
  std::array<float, kDtlnUnits> h1, h2;
  std::array<float, kDtlnBins> logits;
  lstm_step(lstm1_, magnitude.data(), 0, h1.data());
  lstm_step(lstm2_, h1.data(), 1, h2.data());
  dense(mask1_, h2.data(), logits.data());

  // 4. The masked spectrum. The edge bins of a real signal are real: their imaginary parts are set to
  // exactly zero, while their real parts keep their sign (cos of a phase of 0 or pi), so that a negative
  // DC or Nyquist component is not turned around.
  const auto masked = fft_.inverse_input();
  for (std::size_t k = 0; k < kDtlnBins; ++k) {
    const float a = magnitude[k] * sigmoid(logits[k]);
    masked[k] = {a * std::cos(phase[k]), a * std::sin(phase[k])};
  }
  masked[0].imag(0.0f);
  masked[kDtlnBins - 1].imag(0.0f);

  // 5. Back to the time domain: the core 1 frame.
  fft_.inverse();
  std::array<float, kDtlnWindow> frame;
  const auto time = fft_.inverse_output();
  for (std::size_t t = 0; t < kDtlnWindow; ++t) frame[t] = time[t] * (1.0f / 512.0f);

  // 6-7. Core 2: encoder features and their normalisation.
  std::array<float, kDtlnFeatures> e;
  dense(encoder_, frame.data(), e.data());
  float sum = -0.0f;
  for (float v : e) sum += v;
  const float mean = sum * (1.0f / 256.0f);
  float squares = -0.0f;
  for (float v : e) squares += (v - mean) * (v - mean);
  const float variance = squares * (1.0f / 256.0f);
  const float scale = 1.0f / std::sqrt(variance + norm_epsilon_);
  std::array<float, kDtlnFeatures> u;
  for (std::size_t k = 0; k < kDtlnFeatures; ++k) u[k] = ((e[k] - mean) * scale) * norm_scale_[k] + norm_offset_[k];

  // 8. The feature mask multiplies the encoder output itself.
  std::array<float, kDtlnUnits> h3, h4;
  std::array<float, kDtlnFeatures> logits2;
  lstm_step(lstm3_, u.data(), 2, h3.data());
  lstm_step(lstm4_, h3.data(), 3, h4.data());
  dense(mask2_, h4.data(), logits2.data());
  std::array<float, kDtlnFeatures> q;
  for (std::size_t k = 0; k < kDtlnFeatures; ++k) q[k] = e[k] * sigmoid(logits2[k]);

  // 9-10. Decode and overlap-add; the first hop of the accumulator is finished.
  std::array<float, kDtlnWindow> d;
  dense(decoder_, q.data(), d.data());
  std::memmove(overlap_.data(), overlap_.data() + kDtlnHop, (kDtlnWindow - kDtlnHop) * sizeof(float));
  std::fill(overlap_.end() - kDtlnHop, overlap_.end(), 0.0f);
  for (std::size_t t = 0; t < kDtlnWindow; ++t) overlap_[t] += d[t];
  std::memcpy(out, overlap_.data(), kDtlnHop * sizeof(float));
}

std::expected<std::vector<float>, qm_core::EngineError> LowPowerEngine::process(std::span<const float> input) {
  std::vector<float> output;
  if (auto done = process_into(input, output); !done) return std::unexpected(done.error());
  return output;
}

std::expected<void, qm_core::EngineError> LowPowerEngine::process_into(std::span<const float> input, std::vector<float>& output) {
  if (!qm_core::valid_input_count(input.size(), kDtlnHop))
    return std::unexpected(qm_core::EngineError::input_count(input.size(), kDtlnHop));
  output.assign(input.size(), 0.0f);
  for (std::size_t at = 0; at < input.size(); at += kDtlnHop) hop(input.data() + at, output.data() + at);
  return {};
}

}  // namespace qm_engine
