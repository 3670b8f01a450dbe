#pragma once
// The low-power engine: the DTLN network (two cascaded LSTM cores, a spectral-magnitude mask and then a
// mask on a learned time-domain representation) at 16 kHz with a 512-sample window and a 128-sample hop.
// The output lags the input by 384 samples.
#include <array>
#include <memory>
#include <vector>

#include "qm-core/engine.hpp"
#include "qm-engine/low_power/dtln_weights.hpp"
#include "qm-engine/low_power/matvec.hpp"
#include "qm-engine/low_power/real_fft.hpp"

namespace qm_engine {

class LowPowerEngine final : public qm_core::Engine {
 public:
  static constexpr qm_core::EngineInfo kInfo{16000, kDtlnHop, 4 * kDtlnHop};

  // Plans the two transforms, logs "DTLN processor initialized (...)" and builds the engine with every
  // buffer and state at zero. Fails only when a transform cannot be planned.
  static qm_core::Result<std::unique_ptr<LowPowerEngine>> create(const DtlnWeights& weights);

  qm_core::EngineInfo info() const override { return kInfo; }
  std::expected<std::vector<float>, qm_core::EngineError> process(std::span<const float> input) override;
  std::expected<void, qm_core::EngineError> process_into(std::span<const float> input, std::vector<float>& output) override;

 private:
  // One LSTM with its input and recurrent weights side by side, so that one product over [x | h] gives
  // all 512 gate values.
  struct Lstm {
    PaddedMatrix w;
    std::vector<float> bias;
    std::size_t input = 0;
    std::vector<float> xh;  // [x | h | zero padding], stride floats
  };
  struct Dense {
    PaddedMatrix w;
    std::vector<float> bias;
    std::vector<float> x;  // the input, padded with zeros to the stride
  };

  LowPowerEngine(const DtlnWeights& weights, RealFft512 fft);
  static Lstm pack(const LstmWeights& l);
  static Dense pack(const DenseWeights& d);

  // One step of `lstm` on x with the state of LSTM `index`; the new h is left in `out`.
  void lstm_step(Lstm& lstm, const float* x, std::size_t index, float* out);
  static void dense(Dense& layer, const float* x, float* y);
  void hop(const float* in, float* out);

  Lstm lstm1_, lstm2_, lstm3_, lstm4_;
  Dense mask1_, encoder_, mask2_, decoder_;
  float norm_epsilon_;
  std::vector<float> norm_scale_, norm_offset_;

  RealFft512 fft_;
  std::array<float, kDtlnWindow> window_{};
  std::array<float, kDtlnWindow> overlap_{};
  // Per LSTM, 128 interleaved (h, c) pairs.
  std::array<std::array<float, 2 * kDtlnUnits>, 4> states_{};
  std::array<float, kDtlnGates> gates_{};
};

}  // namespace qm_engine
