/*
 * Builds the twiddle tables that every FFT variant reads, once per process, and routes the generic
 * rfft_forward and rfft_inverse through the kernel record of the chosen tier.
 */
#include <cmath>

#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/fft.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"

namespace qm_engine::native {

FftTables FFT_TABLES;
std::uint8_t FFT_TABLES_BUILT = 0;

namespace {

// -2 pi j for j = 1, 2, 3.
constexpr double kMinusTwoPi[3] = {-6.283185307179586, -12.566370614359172, -18.84955592153876};

// e^(-2 pi i j u / n) as (u * (-2 pi j)) * (1 / n) in double precision, rounded to float.
void twiddle(int j, int u, int n, float& c, float& s) {
  // Example: j = 2, u = 1, n = 16 gives an angle of -pi/4, so c is about 0.7071 and s about
  // -0.7071.
  const double angle = (static_cast<double>(u) * kMinusTwoPi[j - 1]) * (1.0 / static_cast<double>(n));
  c = static_cast<float>(std::cos(angle));
  s = static_cast<float>(std::sin(angle));
}

}  // namespace

void fft_tables_init() {
  if (FFT_TABLES_BUILT) return;
  FftTables& t = FFT_TABLES;
  int start = 0;
  int stage = 0;
  // n runs 4, 16, 64, 256 with 3 * n/4 entries each, so the starts are 0, 3, 15, 63 and the
  // sections fill entries 0..254; entry 255 is zeroed below.
  for (int n = 4; n <= 256; n *= 4, ++stage) {
    t.stage_start[stage] = start;
    const int quarter = n / 4;
    for (int j = 1; j <= 3; ++j) {
      for (int u = 0; u < quarter; ++u) {
        const int e = start + (j - 1) * quarter + u;
        twiddle(j, u, n, t.radix4_cos[e], t.radix4_sin[e]);
      }
    }
    start += 3 * quarter;
  }
  t.radix4_cos[255] = 0.0f;
  t.radix4_sin[255] = 0.0f;
  for (int u = 0; u < 256; ++u) twiddle(1, u, 512, t.w512_cos[u], t.w512_sin[u]);
  for (int k = 0; k < 512; ++k) twiddle(1, k, 1024, t.w1024_cos[k], t.w1024_sin[k]);
  // The flag is set only after every table has been written.
  FFT_TABLES_BUILT = 1;
}

bool fft_uses_avx512(std::uint32_t feature_bits) {
  const TierKernels* kernels = kernels_for_tier(tier_for_features(feature_bits));
  // False when the feature bits map to no tier record.
  return kernels != nullptr && kernels->fft_forward == rfft_forward_avx512;
}

void rfft_forward(const float* time, float* re, float* im) { chosen_kernels().fft_forward(time, re, im); }

void rfft_inverse(const float* re, const float* im, float* time) { chosen_kernels().fft_inverse(re, im, time); }

}  // namespace qm_engine::native
