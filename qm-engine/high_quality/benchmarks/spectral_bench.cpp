// Speed of the spectral transform: the real FFT pair per variant, one STFT frame (analysis and
// synthesis with a unit mask), and the float layers at both ends of the network.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-engine/high_quality/cpu_probe.hpp"
#include "qm-engine/high_quality/fft.hpp"
#include "qm-engine/high_quality/mask_decoder.hpp"
#include "qm-engine/high_quality/patch_encoder.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/stft.hpp"

namespace qm_engine::native {
namespace {

// Times a forward plus inverse transform. The inverse writes back into x, so x is rescaled every
// pass and each iteration's output becomes the next iteration's input.
void fft_pair(benchmark::State& state, RfftForwardFn forward, RfftInverseFn inverse, bool avx512) {
  fft_tables_init();
  // The tables are built first, and the AVX-512 variant then ends with an error when
  // fft_uses_avx512 rejects this processor's feature bits.
  if (avx512 && !fft_uses_avx512(probe_cpu_features())) {
    state.SkipWithError("no AVX-512 on this processor");
    return;
  }
  std::vector<float> x(kFftSize), re(kFftBins), im(kFftBins);
  for (int n = 0; n < kFftSize; ++n) x[n] = static_cast<float>((n * 37) % 101) / 101.0f - 0.5f;
  for (auto _ : state) {
    forward(x.data(), re.data(), im.data());
    inverse(re.data(), im.data(), x.data());
    for (float& v : x) v *= 1.0f / 1024.0f;
    benchmark::DoNotOptimize(x.data());
  }
}

BENCHMARK_CAPTURE(fft_pair, avx2, rfft_forward_avx2, rfft_inverse_avx2, false);
BENCHMARK_CAPTURE(fft_pair, avx512, rfft_forward_avx512, rfft_inverse_avx512, true);

// Both run at this processor's tier, as the engine does.
void stft_frame(benchmark::State& bench) {
  select_tier();
  fft_tables_init();
  FeMediumState* state = alloc_state_block();
  stft_init(*state);
  std::vector<float> in(kStftHop), out(kStftHop);
  for (int n = 0; n < kStftHop; ++n) in[n] = static_cast<float>((n * 53) % 97) / 97.0f - 0.5f;
  for (auto _ : bench) {
    stft_analyze(*state, in.data());
    // Synthesis reads the masked arrays, so the spectrum is copied into them unchanged before
    // every synthesize call.
    std::memcpy(state->masked_re, state->spectrum_re, sizeof state->masked_re);
    std::memcpy(state->masked_im, state->spectrum_im, sizeof state->masked_im);
    stft_synthesize(*state, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  free_state_block(state);
}

BENCHMARK(stft_frame);

// patch_encode, silu_to_fp16 and mask_decode on one frame's worth of data.
void patch_and_mask(benchmark::State& bench) {
  select_tier();
  const std::vector<std::uint8_t> blob = testing_support::make_fe_blob(testing_support::BlobVariant::Random);
  FeMediumModel model{};
  // A nonzero result means the load failed. free_weights is still called on the partly filled
  // model before skipping.
  if (load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size())) != 0) {
    bench.SkipWithError("the generated blob did not load");
    free_weights(model);
    return;
  }
  FeMediumState* state = alloc_state_block();
  // The spectrum is filled once, outside the timed loop.
  for (int k = 0; k < kStftBins; ++k) {
    state->spectrum_re[k] = static_cast<float>((k * 29) % 83) / 83.0f - 0.5f;
    state->spectrum_im[k] = static_cast<float>((k * 31) % 89) / 89.0f - 0.5f;
  }
  for (auto _ : bench) {
    // patch_encode writes act_a, silu_to_fp16 copies it to skip0 in half precision, and
    // mask_decode reads act_a back for 128 positions.
    patch_encode(model.patch_encoder, state->spectrum_re, state->act_a, kStftBins, kPatchStride);
    silu_to_fp16(state->act_a, 128 * 96, state->skip0);
    mask_decode(model.mask_decoder, state->act_a, state->frame_buffer, 128);
    benchmark::DoNotOptimize(state->frame_buffer);
  }
  free_state_block(state);
  free_weights(model);
}

BENCHMARK(patch_and_mask);

}  // namespace
}  // namespace qm_engine::native
