// The spectral ends of a frame put together: analysis, patch encoder, SiLU, mask decoder, masking
// and synthesis, with the network's middle left out (the decoder input is the encoder output). With
// a blob whose mask decoder gives a mask of exactly 1 speech passes through delayed by 704 samples;
// with a mask of exactly 0 the output is silence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-core/wav/testing/recordings.hpp"
#include "qm-engine/high_quality/fft.hpp"
#include "qm-engine/high_quality/mask_decoder.hpp"
#include "qm-engine/high_quality/patch_encoder.hpp"
#include "qm-engine/high_quality/stft.hpp"

namespace qm_engine::native {
namespace {

using testing_support::BlobVariant;
using testing_support::make_fe_blob;
using qm_wav::testing::read_speech;

// QM_SHARED_DIR is a string macro joined to the relative path at compile time.
const char kSpeechFile[] = QM_SHARED_DIR "/audio/p232_013_noisy.wav";

// Holds one generated model, its blob and one state block. The state keeps the STFT history
// between frames, so each instance must process a single stream in order.
class FrameSkeleton {
 public:
  // The unique_ptr releases the state block through free_state_block. The FFT tables are built
  // before stft_init sets up the state.
  explicit FrameSkeleton(BlobVariant variant) : blob_(make_fe_blob(variant, 5)), state_(nullptr, free_state_block) {
    // A load failure is only recorded here, and the tests check loaded() before processing.
    loaded_ = load_weights(model_, blob_.data(), static_cast<std::uint32_t>(blob_.size())) == 0;
    fft_tables_init();
    state_.reset(alloc_state_block());
    stft_init(*state_);
  }
  ~FrameSkeleton() { free_weights(model_); }

  bool loaded() const { return loaded_; }

  void frame(const float* input, float* output) {
    FeMediumState& s = *state_;
    stft_analyze(s, input);
    patch_encode(model_.patch_encoder, s.spectrum_re, s.act_a, kStftBins, kPatchStride);
    silu_to_fp16(s.act_a, 128 * 96, s.skip0);
    std::memcpy(s.act_b, s.act_a, sizeof s.act_b);  // stands in for the network's middle
    // The decoder writes the mask's real parts and then its imaginary parts into frame_buffer, one
    // block of kStftBins each, as the two pointers below read them.
    mask_decode(model_.mask_decoder, s.act_b, s.frame_buffer, 128);
    const float* mask_re = s.frame_buffer;
    const float* mask_im = s.frame_buffer + kStftBins;
    // Complex product of spectrum and mask. A mask of 1 + 0i leaves each value exactly as it was
    // and 0 + 0i gives zeros, which the tests rely on for exact equality.
    for (int k = 0; k < kStftBins; ++k) {
      s.masked_re[k] = s.spectrum_re[k] * mask_re[k] - s.spectrum_im[k] * mask_im[k];
      s.masked_im[k] = s.spectrum_re[k] * mask_im[k] + s.spectrum_im[k] * mask_re[k];
    }
    stft_synthesize(s, output);
  }

  // The same frame with the spectrum handed straight to synthesis.
  void unit_frame(const float* input, float* output) {
    FeMediumState& s = *state_;
    stft_analyze(s, input);
    std::memcpy(s.masked_re, s.spectrum_re, sizeof s.masked_re);
    std::memcpy(s.masked_im, s.spectrum_im, sizeof s.masked_im);
    stft_synthesize(s, output);
  }

 private:
  std::vector<std::uint8_t> blob_;
  FeMediumModel model_{};
  std::unique_ptr<FeMediumState, void (*)(FeMediumState*)> state_;
  bool loaded_ = false;
};

// Each frame consumes kStftHop samples, so any tail shorter than one hop is dropped.
std::vector<float> speech_in_whole_hops() {
  std::vector<float> speech = read_speech(kSpeechFile);
  speech.resize(speech.size() / kStftHop * kStftHop);
  return speech;
}

// Two instances built from the same blob keep separate STFT state, so the masked path and the
// direct path see identical histories, and their outputs must match exactly. The output is then
// measured against the input shifted by kStftHistory samples and must have a relative RMS error
// below 0.035.
TEST(FrameSkeleton, MaskOfOnePassesSpeechThroughDelayedBy704) {
  const std::vector<float> speech = speech_in_whole_hops();
  // An empty result is taken to mean the file is missing, and the test is skipped.
  if (speech.empty()) GTEST_SKIP() << "speech sample not found: " << kSpeechFile;
  FrameSkeleton net(BlobVariant::MaskOne);
  FrameSkeleton direct(BlobVariant::MaskOne);
  ASSERT_TRUE(net.loaded());
  std::vector<float> out(speech.size()), want(speech.size());
  for (std::size_t at = 0; at < speech.size(); at += kStftHop) {
    net.frame(speech.data() + at, out.data() + at);
    direct.unit_frame(speech.data() + at, want.data() + at);
  }
  EXPECT_EQ(out, want);

  double error = 0.0, level = 0.0;
  for (std::size_t i = kStftHistory; i < out.size(); ++i) {
    error += (out[i] - speech[i - kStftHistory]) * (out[i] - speech[i - kStftHistory]);
    level += speech[i - kStftHistory] * speech[i - kStftHistory];
  }
  ASSERT_GT(level, 0.0);
  EXPECT_LT(std::sqrt(error / level), 0.035);
}

// Every sample of every frame, from the first frame on, must be exactly zero; a single hop-sized
// buffer is reused because each frame is checked at once.
TEST(FrameSkeleton, MaskOfZeroGivesSilence) {
  std::vector<float> speech = speech_in_whole_hops();
  if (speech.empty()) GTEST_SKIP() << "speech sample not found: " << kSpeechFile;
  FrameSkeleton net(BlobVariant::MaskZero);
  ASSERT_TRUE(net.loaded());
  std::vector<float> out(kStftHop);
  for (std::size_t at = 0; at < speech.size(); at += kStftHop) {
    net.frame(speech.data() + at, out.data());
    for (float v : out) ASSERT_EQ(v, 0.0f) << "frame " << at / kStftHop;
  }
}

}  // namespace
}  // namespace qm_engine::native
