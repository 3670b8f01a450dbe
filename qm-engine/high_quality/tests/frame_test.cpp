// The whole frame pass on real speech: every runnable tier gives the same bits, and the int8 network
// tracks an independent float forward pass (tests/reference/fe_medium_float.py, numpy) of the same
// dequantised weights.
#include "qm-engine/high_quality/frame.hpp"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-core/wav/testing/recordings.hpp"
#include "qm-core/testing/test_folder.hpp"
#include "qm-engine/high_quality/fe_medium.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

using testing_support::BlobVariant;
using testing_support::make_fe_blob;
using qm_wav::testing::read_speech;
using testing_support::runnable_tiers;
using testing_support::ScopedTier;

const char kSpeech48k[] = QM_SHARED_DIR "/audio/p232_001-009_noisy.wav";

std::vector<float> speech_or_skip(std::size_t samples) {
  std::vector<float> speech = read_speech(kSpeech48k);
  if (speech.size() < samples) return {};
  speech.resize(samples);
  return speech;
}

TEST(RunFrame, TiersGiveIdenticalBitsOnSpeech) {
  constexpr int kFrames = 50;
  const std::vector<float> speech = speech_or_skip(kFrames * kFrameSamples);
  if (speech.empty()) GTEST_SKIP() << "shared recording " << kSpeech48k << " is absent";
  const std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random);
  FeMediumModel model;
  ASSERT_EQ(load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size())), 0);
  std::vector<float> first;
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    FeMediumState* state = alloc_state();
    ASSERT_NE(state, nullptr);
    std::vector<float> out(speech.size());
    for (int f = 0; f < kFrames; ++f)
      run_frame(*state, model, speech.data() + kFrameSamples * f, out.data() + kFrameSamples * f);
    free_state_block(state);
    double energy = 0;
    for (float v : out) energy += v * v;
    EXPECT_GT(energy, 1e-3) << tier;
    if (first.empty()) {
      first = out;
    } else {
      EXPECT_EQ(0, std::memcmp(first.data(), out.data(), out.size() * sizeof(float))) << "tier " << tier;
    }
  }
  free_weights(model);
}

// The intermediate results the reference dumps after one frame, in its order, with their sizes.
struct Stage {
  const char* name;
  std::size_t size;
  double min_snr_db;  // the int8 engine's figure must reach this
};
// The thresholds sit between the engine's figures and those of a float pass with one dataflow fault
// (reset and update gates swapped: block 0 state 29 dB; Q, K, V read as three blocks of 72: block 1
// state 5 dB; no positional table: 10 dB; decoder skips in encoder order: decoder output 27 dB; the
// skip half joined first: 26 dB). The block states lose accuracy from block to block mostly through
// the int8 probabilities on the 1/127 scale: with the float pass rounding its probabilities the same
// way the four states reach 43 to 51 dB.
constexpr Stage kStages[] = {
    {"skip 0 (patch encoder)", 12288, 40}, {"skip 1 (encoder conv 1)", 12288, 30},
    {"skip 2 (encoder conv 2)", 12288, 30}, {"skip 3 (encoder conv 3)", 12288, 30},
    {"GRU state, block 0", 5184, 40},      {"GRU state, block 1", 5184, 20},
    {"GRU state, block 2", 5184, 16},      {"GRU state, block 3", 5184, 14},
    {"decoder output", 12288, 32},         {"masked spectrum, real", 512, 32},
    {"masked spectrum, imaginary", 512, 32},
};

// The same results read from the engine's state right after a frame.
std::vector<float> engine_stages(const FeMediumState& s) {
  std::vector<float> v;
  for (const Half* skip : {s.skip0, s.skip1, s.skip2, s.skip3})
    for (int i = 0; i < 12288; ++i) v.push_back(half_to_float(skip[i]));
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 5184; ++i) v.push_back(half_to_float(s.gru_hidden[b][i]));
  v.insert(v.end(), s.act_b, s.act_b + 12288);
  v.insert(v.end(), s.masked_re, s.masked_re + 512);
  v.insert(v.end(), s.masked_im, s.masked_im + 512);
  return v;
}

// A fixed input the test makes itself: a chirp and a tone over pseudo-random noise, with loud, quiet
// and silent stretches, so every layer's ranges move from frame to frame.
std::vector<float> made_up_input(int frames) {
  std::vector<float> x(static_cast<std::size_t>(frames) * kFrameSamples);
  std::uint32_t seed = 12345u;
  for (std::size_t n = 0; n < x.size(); ++n) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
    const double t = static_cast<double>(n) / 48000.0;
    const double voice = 0.3 * std::sin(2 * 3.141592653589793 * (200 + 400 * t) * t) + 0.1 * std::sin(2 * 3.141592653589793 * 1000 * t);
    const int frame = static_cast<int>(n / kFrameSamples);
    const double gain = frame % 20 < 2 ? 0.0 : (frame % 20 < 5 ? 8.0 : 1.0);
    x[n] = static_cast<float>((voice + noise) * gain);
  }
  return x;
}

// FNV-1a over the bytes.
std::uint64_t fnv1a(const void* data, std::size_t bytes, std::uint64_t h = 14695981039346656037ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The processor's approximate reciprocal decides the bits of every sigmoid, tanh and SiLU, and its
// values differ between processors (the same in every tier of one processor, which is what the engine
// needs). For a normal input the instruction's result depends only on the mantissa, the exponent
// scaling it exactly, so its results on every mantissa of [1, 2) identify the behaviour.
QM_TARGET_AVX2 std::uint64_t reciprocal_fingerprint() {
  std::uint64_t h = 14695981039346656037ull;
  alignas(32) float out[8];
  for (std::uint32_t m = 0; m < (1u << 23); m += 8) {
    alignas(32) std::uint32_t bits[8];
    for (std::uint32_t k = 0; k < 8; ++k) bits[k] = 0x3F800000u | (m + k);
    _mm256_store_ps(out, _mm256_rcp_ps(_mm256_load_ps(reinterpret_cast<const float*>(bits))));
    h = fnv1a(out, sizeof out, h);
  }
  return h;
}

// The processor's maker, from CPUID leaf 0.
std::string cpu_vendor() {
  unsigned int max_leaf = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &max_leaf, &ebx, &ecx, &edx)) return {};
  char text[12];
  std::memcpy(text, &ebx, 4);
  std::memcpy(text + 4, &edx, 4);
  std::memcpy(text + 8, &ecx, 4);
  return std::string(text, sizeof text);
}

// The reciprocal behaviours whose frame hash is recorded. A behaviour whose fingerprint was not taken
// when its hash was recorded is known by the processor's maker until it is.
struct ReciprocalBehaviour {
  const char* name;
  const char* vendor;
  std::uint64_t fingerprint;  // 0: not recorded
  std::uint64_t frame_hash;
};
constexpr ReciprocalBehaviour kRecordedBehaviours[] = {
    {"Intel", "GenuineIntel", 0, 0x09e1fcdb91a119a9ull},
    {"AMD Zen", "AuthenticAMD", 0x10bf236b3d269325ull, 0xd8cf0f85b6eeb3c6ull},
};

const ReciprocalBehaviour* this_processors_behaviour(std::uint64_t fingerprint, const std::string& vendor) {
  for (const ReciprocalBehaviour& b : kRecordedBehaviours)
    if (b.fingerprint == fingerprint) return &b;
  for (const ReciprocalBehaviour& b : kRecordedBehaviours)
    if (b.fingerprint == 0 && vendor == b.vendor) return &b;
  return nullptr;
}

// The output and the state after every frame, hashed on each tier: the value recorded for this
// processor's reciprocal pins every bit the network computes, so a change to any kernel, pass or layer
// that alters a single bit shows here. A processor whose reciprocal is not among the recorded ones is
// reported as skipped with its figures, never passed.
TEST(RunFrame, OutputAndStateBitsMatchTheRecordedHash) {
  constexpr int kFrames = 60;
  const std::uint64_t fingerprint = reciprocal_fingerprint();
  const std::string vendor = cpu_vendor();
  const ReciprocalBehaviour* behaviour = this_processors_behaviour(fingerprint, vendor);
  const std::vector<float> input = made_up_input(kFrames);
  const std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random);
  FeMediumModel model;
  ASSERT_EQ(load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size())), 0);
  std::vector<std::uint64_t> hashes;
  std::string figures;
  for (std::int32_t tier : runnable_tiers()) {
    ScopedTier scoped(tier);
    FeMediumState* state = alloc_state();
    ASSERT_NE(state, nullptr);
    std::vector<float> out(kFrameSamples);
    std::uint64_t h = 14695981039346656037ull;
    for (int f = 0; f < kFrames; ++f) {
      run_frame(*state, model, input.data() + kFrameSamples * f, out.data());
      h = fnv1a(out.data(), out.size() * sizeof(float), h);
      const std::vector<float> stages = engine_stages(*state);
      h = fnv1a(stages.data(), stages.size() * sizeof(float), h);
    }
    free_state_block(state);
    hashes.push_back(h);
    char line[96];
    std::snprintf(line, sizeof line, " tier %d: 0x%016llx", tier, static_cast<unsigned long long>(h));
    figures += line;
    if (behaviour) {
      EXPECT_EQ(h, behaviour->frame_hash) << "reciprocal of " << behaviour->name << "," << line;
    }
  }
  free_weights(model);
  char id[96];
  std::snprintf(id, sizeof id, "%s, reciprocal fingerprint 0x%016llx", vendor.c_str(),
                static_cast<unsigned long long>(fingerprint));
  std::printf("%s: %s;%s\n", behaviour ? behaviour->name : "unrecorded reciprocal", id, figures.c_str());
  if (!behaviour) {
    for (std::uint64_t h : hashes) EXPECT_EQ(h, hashes.front()) << "the tiers disagree:" << figures;
    GTEST_SKIP() << "this processor's approximate reciprocal is not among the recorded ones (" << id
                 << "); its frame hashes:" << figures;
  }
}

double snr_db(const float* ref, const float* got, std::size_t n) {
  double signal = 0, error = 0;
  for (std::size_t i = 0; i < n; ++i) {
    signal += static_cast<double>(ref[i]) * ref[i];
    error += (static_cast<double>(got[i]) - ref[i]) * (static_cast<double>(got[i]) - ref[i]);
  }
  return 10 * std::log10(signal / error);
}

template <class T>
bool read_file(const std::string& path, T* data, std::size_t count) {
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
  return static_cast<bool>(f);
}

template <class T>
bool write_file(const std::string& path, const T* data, std::size_t count) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
  return static_cast<bool>(f);
}

TEST(RunFrame, TracksAnIndependentFloatForwardPass) {
  constexpr int kFrames = 300;  // 2 s at 48 kHz
  const std::vector<float> speech = speech_or_skip(kFrames * kFrameSamples);
  if (speech.empty()) GTEST_SKIP() << "shared recording " << kSpeech48k << " is absent";
  if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with numpy is needed for the float reference";

  // The mask comes from the network alone: its decoder's bias is 0 and its weights are four times the
  // generator's, so every layer's dataflow shows in the output.
  std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random);
  constexpr std::size_t kMaskWeights = 558956, kMaskBias = 565100;
  for (std::size_t at = kMaskWeights; at < kMaskBias; at += 4) {
    float w;
    std::memcpy(&w, blob.data() + at, 4);
    w *= 4.0f;
    std::memcpy(blob.data() + at, &w, 4);
  }
  std::memset(blob.data() + kMaskBias, 0, 8);
  const qm_core::testing::TestFolder folder;
  const std::string dir = folder.path().string() + "/";
  const std::string blob_path = dir + "qm_fe_reference.q8";
  const std::string in_path = dir + "qm_fe_reference_in.f32";
  const std::string ref_path = dir + "qm_fe_reference_out.f32";
  const std::string stages_path = dir + "qm_fe_reference_stages.f32";
  constexpr int kStageFrame = 49;
  ASSERT_TRUE(write_file(blob_path, blob.data(), blob.size()));
  ASSERT_TRUE(write_file(in_path, speech.data(), speech.size()));
  const std::string command = "/usr/bin/python3 " QM_SOURCE_DIR "/qm-engine/high_quality/tests/reference/fe_medium_float.py " +
                              blob_path + " " + in_path + " " + ref_path + " " +
                              std::to_string(kStageFrame) + " " + stages_path;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::size_t stage_values = 0;
  for (const Stage& st : kStages) stage_values += st.size;
  std::vector<float> ref(speech.size()), ref_stages(stage_values);
  ASSERT_TRUE(read_file(ref_path, ref.data(), ref.size())) << ref_path;
  ASSERT_TRUE(read_file(stages_path, ref_stages.data(), ref_stages.size())) << stages_path;

  ASSERT_EQ(fe_medium_init(blob.data(), static_cast<std::int32_t>(blob.size())), 0);
  std::vector<float> out(speech.size());
  std::vector<float> stages;
  for (int f = 0; f < kFrames; ++f) {
    fe_medium_process(speech.data() + kFrameSamples * f, out.data() + kFrameSamples * f);
    if (f == kStageFrame) stages = engine_stages(*FE_MEDIUM_STATE);
  }
  fe_medium_destroy();

  // Each stage on its own: a wrong skip order, layout, transpose or gate order shows here even where
  // the output hides it.
  std::size_t at = 0;
  for (const Stage& st : kStages) {
    const double snr = snr_db(ref_stages.data() + at, stages.data() + at, st.size);
    std::printf("  frame %d, %s: %.1f dB\n", kStageFrame, st.name, snr);
    EXPECT_GE(snr, st.min_snr_db) << st.name;
    at += st.size;
  }
  const double snr = snr_db(ref.data(), out.data(), out.size());
  std::printf("int8 engine vs float reference over 2 s of speech: %.2f dB SNR\n", snr);
  EXPECT_GE(snr, 25.0);
}

}  // namespace
}  // namespace qm_engine::native
