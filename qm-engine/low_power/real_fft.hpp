#pragma once
// A 512-point real FFT pair over FFTW (single precision): forward, 512 reals to 257 complex bins, and
// inverse, 257 bins to 512 reals, both unnormalised (a round trip multiplies by 512). Each direction owns
// its own aligned input and output buffers; the plans are made once and executed without allocating.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "qm-core/result.hpp"

namespace qm_engine {

class RealFft512 {
 public:
  static constexpr std::size_t kPoints = 512;
  static constexpr std::size_t kBins = kPoints / 2 + 1;

  // Plans both directions. Errors: "forward FFT failed: {}" or "inverse FFT failed: {}".
  static qm_core::Result<RealFft512> create();

  RealFft512(RealFft512&&) noexcept;
  RealFft512& operator=(RealFft512&&) noexcept;
  ~RealFft512();

  // The forward transform reads `forward_input` and writes `forward_output`.
  std::span<float, kPoints> forward_input();
  std::span<std::complex<float>, kBins> forward_output();
  void forward();

  // The inverse transform reads `inverse_input` (and may overwrite it) and writes `inverse_output`.
  std::span<std::complex<float>, kBins> inverse_input();
  std::span<float, kPoints> inverse_output();
  void inverse();

 private:
  struct Plans;
  explicit RealFft512(std::unique_ptr<Plans> plans);
  std::unique_ptr<Plans> plans_;
};

}  // namespace qm_engine
