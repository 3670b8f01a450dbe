// The engine with the converted public weights against the published ONNX stages on real noisy speech.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qm-core/file_bytes.hpp"
#include "qm-engine/low_power/low_power_engine.hpp"
#include "qm-engine/low_power/reference/ort_dtln.hpp"
#include "qm-engine/low_power/testing/dtln_comparison.hpp"
#include "qm-core/wav/testing/recordings.hpp"

namespace qm_engine {
namespace {

const std::string kModels = std::string(QM_SHARED_DIR) + "/models/dtln";
const std::string kSpeech = qm_wav::testing::shared_recording("p232_013_noisy.wav");

// Skips rather than fails when either ONNX stage, the converted weight file or the ONNX Runtime
// library is absent.
TEST(DtlnAgainstOnnx, ConvertedWeightsReproduceThePublishedStages) {
  if (!std::filesystem::exists(kModels + "/model_1.onnx") || !std::filesystem::exists(kModels + "/model_2.onnx"))
    GTEST_SKIP() << "the DTLN ONNX stages are not in " << kModels;
  if (!std::filesystem::exists(testing::kConvertedDtln))
    GTEST_SKIP() << testing::kConvertedDtln << " was not built (tools/dtln_convert.py needs python3-onnx)";
  if (!std::filesystem::exists(testing::kOrtLibrary))
    GTEST_SKIP() << "ONNX Runtime is not at " << testing::kOrtLibrary << " (run scripts/install-deps)";

  auto bytes = qm_core::read_file_bytes(testing::kConvertedDtln);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  auto weights = read_dtln_weights(*bytes);
  ASSERT_TRUE(weights.has_value()) << weights.error();
  auto engine = LowPowerEngine::create(*weights);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  auto reference = qm_engine::reference::OrtDtln::open(kModels + "/model_1.onnx", kModels + "/model_2.onnx");
  ASSERT_TRUE(reference.has_value()) << reference.error();

  auto wav = qm_wav::read_audio(kSpeech);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  ASSERT_EQ(wav->rate, 16000);
  std::vector<float> input = wav->samples;
  // Trims to whole 512-sample blocks for the loop below; for example, 40000 samples become 39936,
  // which is 78 blocks.
  input.resize(input.size() / 512 * 512);
  // More than one second at 16 kHz, so the comparison spans many hops beyond the 384-sample
  // start-up delay.
  ASSERT_GT(input.size(), 16000u);

  std::vector<float> ours;
  for (std::size_t i = 0; i < input.size(); i += 512) {
    auto out = (*engine)->process(std::span(input).subspan(i, 512));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    ours.insert(ours.end(), out->begin(), out->end());
  }
  // The reference takes the whole trimmed input in one call; both outputs are 384 samples late, so
  // they line up sample for sample.
  auto theirs = (*reference)->process(input);
  ASSERT_TRUE(theirs.has_value()) << theirs.error();

  // The first argument is the signal, and the difference counts as noise; the second figure
  // compares the noisy input with the reference output, so a low value shows that the network
  // altered it.
  const double snr = testing::snr_db(*theirs, ours);
  const double suppression = testing::snr_db(input, *theirs);
  std::cout << fmt::format("[ DTLN     ] engine vs ONNX Runtime: SNR {:.1f} dB over {} samples\n", snr, ours.size());
  // A wrong gate order or a transposed matrix gives a figure near 0 dB.
  EXPECT_GT(snr, 30.0);
  // And the network does change the noisy input.
  EXPECT_LT(suppression, 30.0);
}

}  // namespace
}  // namespace qm_engine
