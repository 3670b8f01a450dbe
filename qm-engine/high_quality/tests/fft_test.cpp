/*
 * Tests the 1024-point real FFT pair, forward to 513 bins and an unscaled inverse, for each of the
 * AVX2 and AVX-512 variants that the processor can run. Results are compared with direct
 * double-precision DFT sums by relative RMS error, with single-bin inputs and with the round trip.
 * Further tests run two threads at once, require both variants to agree bit for bit, and check
 * when fft_uses_avx512 selects the wider pair. fft_tables_init runs before any transform in each
 * test.
 */
#include "qm-engine/high_quality/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <thread>
#include <vector>

#include "qm-core/fatal.hpp"
#include "qm-engine/high_quality/cpu_probe.hpp"
#include "uniform_noise.hpp"

namespace qm_engine::native {
namespace {

using testing_support::uniform_noise;

// Pairs the forward and inverse function pointers of one width with the flag that selects which
// runtime check runnable applies.
struct Variant {
  const char* name;
  RfftForwardFn forward;
  RfftInverseFn inverse;
  bool avx512;
};

const Variant kVariants[] = {
    {"avx2", rfft_forward_avx2, rfft_inverse_avx2, false},
    {"avx512", rfft_forward_avx512, rfft_inverse_avx512, true},
};

// The AVX-512 pair needs whatever fft_uses_avx512 requires, which the FftTier test shows is more
// than the AVX-512 tier bit alone; the AVX2 pair needs only the AVX2 tier bit.
bool runnable(const Variant& v) {
  const std::uint32_t bits = probe_cpu_features();
  return v.avx512 ? fft_uses_avx512(bits) : (bits & kFeatureAvx2Tier) != 0;
}

// X[k] = sum x[n] e^(-2 pi i k n / 1024), k = 0..512, in double precision.
std::vector<std::complex<double>> reference_forward(const std::vector<float>& x) {
  std::vector<std::complex<double>> out(kFftBins);
  for (int k = 0; k < kFftBins; ++k) {
    std::complex<double> acc = 0.0;
    for (int n = 0; n < kFftSize; ++n) {
      // k*n is reduced modulo 1024 first, so the angle stays within one turn and cos and sin keep
      // their precision for large products.
      const double angle = -2.0 * M_PI * static_cast<double>((static_cast<long>(k) * n) % kFftSize) / kFftSize;
      acc += static_cast<double>(x[n]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = acc;
  }
  return out;
}

// x[n] = sum over k = 0..1023 of X[k] e^(+2 pi i k n / 1024) with X[1024 - k] = conj(X[k]); the
// imaginary parts of bins 0 and 512 are left out.
std::vector<double> reference_inverse(const std::vector<float>& re, const std::vector<float>& im) {
  std::vector<double> out(kFftSize);
  for (int n = 0; n < kFftSize; ++n) {
    // Bin 0 adds re[0] to every sample, and bin 512 adds re[512] times e^(i pi n), which is +1 for
    // even n and -1 for odd n; the imaginary parts of these two bins are not used.
    double acc = re[0] + ((n % 2) ? -1.0 : 1.0) * re[512];
    for (int k = 1; k < 512; ++k) {
      const double angle = 2.0 * M_PI * static_cast<double>((static_cast<long>(k) * n) % kFftSize) / kFftSize;
      // Bin k and its conjugate mirror at 1024 - k together give twice the real part of X[k] e^(i
      // angle), which is the expression here.
      acc += 2.0 * (re[k] * std::cos(angle) - im[k] * std::sin(angle));
    }
    out[n] = acc;
  }
  return out;
}

class RealFft : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    fft_tables_init();
    // Skipping in SetUp also skips the test body; the tables are built first either way.
    if (!runnable(GetParam())) GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " variant";
  }
};

TEST_P(RealFft, ForwardMatchesDoublePrecisionDft) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<float> x = uniform_noise(kFftSize, seed);
    std::vector<float> re(kFftBins), im(kFftBins);
    GetParam().forward(x.data(), re.data(), im.data());
    const auto ref = reference_forward(x);
    double err = 0.0, norm = 0.0;
    for (int k = 0; k < kFftBins; ++k) {
      err += std::norm(std::complex<double>(re[k], im[k]) - ref[k]);
      norm += std::norm(ref[k]);
    }
    // Relative RMS error over all bins, summed in double. For a real input the imaginary parts of
    // bins 0 and 512 must be exactly zero.
    EXPECT_LE(std::sqrt(err / norm), 5e-6) << "seed " << seed;
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_EQ(im[512], 0.0f);
  }
}

TEST_P(RealFft, InverseMatchesDoublePrecisionDftAndIgnoresEdgeImaginaryParts) {
  std::vector<float> re = uniform_noise(kFftBins, 11, 30.0f);
  std::vector<float> im = uniform_noise(kFftBins, 12, 30.0f);
  const auto ref = reference_inverse(re, im);
  std::vector<float> out(kFftSize);
  GetParam().inverse(re.data(), im.data(), out.data());
  double err = 0.0, norm = 0.0;
  for (int n = 0; n < kFftSize; ++n) {
    err += (out[n] - ref[n]) * (out[n] - ref[n]);
    norm += ref[n] * ref[n];
  }
  EXPECT_LE(std::sqrt(err / norm), 5e-6);

  // Poisons the edge imaginary parts with a large value and a NaN; the output must still match the
  // first run byte for byte, so the inverse never reads them.
  im[0] = 1e6f;
  im[512] = -std::nanf("");
  std::vector<float> again(kFftSize);
  GetParam().inverse(re.data(), im.data(), again.data());
  EXPECT_EQ(std::memcmp(out.data(), again.data(), sizeof(float) * kFftSize), 0);
}

// Neither transform divides by 1024, so a round trip scales the input by 1024.
TEST_P(RealFft, InverseOfForwardIs1024TimesTheInput) {
  const std::vector<float> x = uniform_noise(kFftSize, 21);
  std::vector<float> re(kFftBins), im(kFftBins), back(kFftSize);
  GetParam().forward(x.data(), re.data(), im.data());
  GetParam().inverse(re.data(), im.data(), back.data());
  double err = 0.0, norm = 0.0;
  for (int n = 0; n < kFftSize; ++n) {
    const double want = 1024.0 * x[n];
    err += (back[n] - want) * (back[n] - want);
    norm += want * want;
  }
  EXPECT_LE(std::sqrt(err / norm), 2e-6);
}

// A constant input puts 1024 in bin 0, and alternating 1, -1 puts 1024 in bin 512; every other bin
// should be zero within 1e-3.
TEST_P(RealFft, ConstantAndAlternatingInputsHitOneBin) {
  struct Case {
    const char* name;
    float odd_sample;
    int bin;
  };
  for (const Case c : {Case{"constant", 1.0f, 0}, Case{"alternating", -1.0f, 512}}) {
    std::vector<float> x(kFftSize);
    for (int n = 0; n < kFftSize; ++n) x[n] = (n % 2) ? c.odd_sample : 1.0f;
    std::vector<float> re(kFftBins), im(kFftBins);
    GetParam().forward(x.data(), re.data(), im.data());
    for (int k = 0; k < kFftBins; ++k) {
      EXPECT_NEAR(re[k], k == c.bin ? 1024.0f : 0.0f, 1e-3f) << c.name << " bin " << k;
      EXPECT_NEAR(im[k], 0.0f, 1e-3f) << c.name << " bin " << k;
    }
  }
}

// Each thread repeats its own transform up to 2000 times and compares against a result taken on
// one thread. If the two threads shared working storage, their results would mix and the
// comparison would fail. re and im share one vector, with re in the first 513 entries.
TEST_P(RealFft, ThreadsKeepTheirOwnScratch) {
  const std::vector<float> a = uniform_noise(kFftSize, 31);
  const std::vector<float> b = uniform_noise(kFftSize, 32);
  std::vector<float> want_a(kFftBins * 2), want_b(kFftBins * 2);
  GetParam().forward(a.data(), want_a.data(), want_a.data() + kFftBins);
  GetParam().forward(b.data(), want_b.data(), want_b.data() + kFftBins);
  const auto run = [&](const std::vector<float>& x, const std::vector<float>& want, bool& same) {
    std::vector<float> got(kFftBins * 2);
    same = true;
    // The loop stops at the first mismatch and leaves same false.
    for (int i = 0; i < 2000 && same; ++i) {
      GetParam().forward(x.data(), got.data(), got.data() + kFftBins);
      same = got == want;
    }
  };
  bool same_a = false, same_b = false;
  std::thread ta([&] { qm_core::guarded("fft-test-a", [&] { run(a, want_a, same_a); }); });
  std::thread tb([&] { qm_core::guarded("fft-test-b", [&] { run(b, want_b, same_b); }); });
  ta.join();
  tb.join();
  EXPECT_TRUE(same_a);
  EXPECT_TRUE(same_b);
}

INSTANTIATE_TEST_SUITE_P(Variants, RealFft, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Both widths must give identical spectra for inputs of amplitude 100, and identical time samples
// when inverting the same spectrum.
TEST(RealFftVariants, AgreeBitForBit) {
  fft_tables_init();
  if (!fft_uses_avx512(probe_cpu_features())) GTEST_SKIP() << "this processor cannot run the AVX-512 variant";
  for (unsigned seed : {41u, 42u}) {
    const std::vector<float> x = uniform_noise(kFftSize, seed, 100.0f);
    std::vector<float> re8(kFftBins), im8(kFftBins), re16(kFftBins), im16(kFftBins);
    rfft_forward_avx2(x.data(), re8.data(), im8.data());
    rfft_forward_avx512(x.data(), re16.data(), im16.data());
    EXPECT_EQ(re8, re16);
    EXPECT_EQ(im8, im16);
    std::vector<float> t8(kFftSize), t16(kFftSize);
    rfft_inverse_avx2(re8.data(), im8.data(), t8.data());
    rfft_inverse_avx512(re8.data(), im8.data(), t16.data());
    EXPECT_EQ(t8, t16);
  }
}

// Only the case with the AVX-512 tier bit plus both OS state bits turns on the wider pair; the
// AVX-512 tier bit alone, or the ZMM state bit without it, does not.
TEST(FftTier, TheAvx512PairNeedsTier140) {
  struct Case {
    std::uint32_t bits;
    bool avx512;
  };
  const Case cases[] = {
      {kFeatureAvx2Tier | kFeatureOsYmm, false},
      {kFeatureAvx2Tier | kFeatureAvxVnniTier | kFeatureOsYmm, false},
      {kFeatureAvx2Tier | kFeatureOsYmm | kFeatureOsZmm, false},
      {kFeatureAvx2Tier | kFeatureAvx512Tier | kFeatureOsYmm | kFeatureOsZmm, true},
      {kFeatureAvx512Tier, false},  // no 512-bit register state
  };
  for (const Case& c : cases) EXPECT_EQ(fft_uses_avx512(c.bits), c.avx512) << c.bits;
  // After init the built flag reads 1, and one table entry is checked against a fixed value.
  fft_tables_init();
  ASSERT_EQ(FFT_TABLES_BUILT, 1);
  EXPECT_EQ(FFT_TABLES.stage_start[3], 63);
}

}  // namespace
}  // namespace qm_engine::native
