/*
 * Tests the AEC3 shim directly and through the echo front end. The rejection tests check that bad
 * counts, null pointers and non-finite samples return -1 or -2 and leave both the result buffer
 * and the canceller untouched. The quality tests run synthetic white noise and speech-like signals
 * through cancel and compare energies in dB, skipping the start. Each instance is owned by
 * Instance, whose deleter calls aec3_destroy.
 */
#include "qm-engine/echo/aec3.hpp"

#include "qm-core/echo.hpp"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qm_engine {
namespace {

constexpr int kFrame = 480;

struct Destroy {
  // Lets unique_ptr release instances through the shim's own entry point.
  void operator()(Aec3Instance* h) const { aec3_destroy(h); }
};
using Instance = std::unique_ptr<Aec3Instance, Destroy>;

Instance make() {
  Instance h(aec3_create());
  // EXPECT rather than ASSERT, so a null is reported and still returned; each test then stops at
  // its own ASSERT_TRUE.
  EXPECT_TRUE(h) << "aec3_create gave null";
  return h;
}

std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

// A voiced, syllable-like signal: harmonics of a gliding pitch under a 4 Hz envelope.
std::vector<float> speech_like(std::size_t n) {
  std::vector<float> out(n);
  double phase = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double s = double(t) / 48000.0;
    // Pitch glides between 110 and 170 Hz at 0.7 Hz. The phase is accumulated, so the glide has no
    // jumps.
    const double pitch = 140.0 + 30.0 * std::sin(2 * M_PI * 0.7 * s);
    phase += 2 * M_PI * pitch / 48000.0;
    double v = 0.0;
    // Twenty harmonics at 1/k amplitude sum to at most about 3.6, so with the 0.08 scale samples
    // stay within about 0.29.
    for (int k = 1; k <= 20; ++k) v += std::sin(k * phase) / k;
    // Swings from 0 to 1 four times a second, like syllables.
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * s);
    out[t] = static_cast<float>(0.08 * envelope * v);
  }
  return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return e;
}

// Runs whole frames of reference and microphone through one instance.
std::vector<float> cancel(Aec3Instance* h, const std::vector<float>& reference, const std::vector<float>& mic) {
  std::vector<float> out(mic.size());
  // Only whole 480-sample frames are processed; a trailing partial frame stays zero in the result.
  for (std::size_t i = 0; i + kFrame <= mic.size(); i += kFrame)
    EXPECT_EQ(aec3_process(h, reference.data() + i, mic.data() + i, out.data() + i, kFrame), 0) << i;
  return out;
}

TEST(Aec3Shim, RejectsBadArgumentsWithoutTouchingTheResult) {
  Instance h = make();
  ASSERT_TRUE(h);
  // One extra sample each, so the 481 case stays inside the vectors. The result is filled with 7.0
  // to reveal any write.
  std::vector<float> r(kFrame + 1, 0.1f), m(kFrame + 1, 0.1f), o(kFrame + 1, 7.0f);
  struct Case {
    const char* name;
    Aec3Instance* h;
    const float* r;
    const float* m;
    float* o;
    int n;
  } cases[] = {
      {"479 samples", h.get(), r.data(), m.data(), o.data(), 479},
      {"481 samples", h.get(), r.data(), m.data(), o.data(), 481},
      {"no instance", nullptr, r.data(), m.data(), o.data(), kFrame},
      {"no reference", h.get(), nullptr, m.data(), o.data(), kFrame},
      {"no microphone", h.get(), r.data(), nullptr, o.data(), kFrame},
      {"no result", h.get(), r.data(), m.data(), nullptr, kFrame},
  };
  // -1 is the shim's bad-arguments code.
  for (const auto& c : cases) EXPECT_EQ(aec3_process(c.h, c.r, c.m, c.o, c.n), -1) << c.name;
  for (float v : o) ASSERT_EQ(v, 7.0f);
}

TEST(Aec3Shim, RejectsSamplesThatAreNotFinite) {
  Instance h = make();
  ASSERT_TRUE(h);
  const float bad[] = {NAN, INFINITY, -INFINITY};
  for (float value : bad) {
    for (int side = 0; side < 2; ++side) {
      // First, middle and last sample, since every sample must be checked before anything is
      // written.
      for (int at : {0, 239, 479}) {
        std::vector<float> r(kFrame, 0.1f), m(kFrame, 0.1f), o(kFrame, 7.0f);
        (side == 0 ? r : m)[at] = value;
        EXPECT_EQ(aec3_process(h.get(), r.data(), m.data(), o.data(), kFrame), -2) << side << " " << at;
        for (float v : o) ASSERT_EQ(v, 7.0f);
      }
    }
  }
}

// Two instances fed the same frames, one of them also given rejected calls between the frames: a
// rejected call must leave no trace in the canceller, so both give the same samples.
TEST(Aec3Shim, RejectedCallsLeaveTheCancellerAsItWas) {
  Instance plain = make(), disturbed = make();
  ASSERT_TRUE(plain && disturbed);
  const std::size_t frames = 60;
  const auto reference = white_noise(frames * kFrame, 4, 0.3f);
  std::vector<float> mic(reference.size());
  // An echo with no delay, plus a 0.2 spike every 97 samples as near-end content.
  for (std::size_t t = 0; t < mic.size(); ++t) mic[t] = 0.5f * reference[t] + (t % 97 == 0 ? 0.2f : 0.0f);
  std::vector<float> bad(kFrame, 0.9f), o(kFrame);
  // The bad value is last, so the rejection comes only after the whole frame has been scanned.
  bad[kFrame - 1] = NAN;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* r = reference.data() + f * kFrame;
    const float* m = mic.data() + f * kFrame;
    // Three rejected calls per frame (bad reference, bad mic, short count); none may change what
    // the next good call produces.
    ASSERT_EQ(aec3_process(disturbed.get(), bad.data(), m, o.data(), kFrame), -2);
    ASSERT_EQ(aec3_process(disturbed.get(), r, bad.data(), o.data(), kFrame), -2);
    ASSERT_EQ(aec3_process(disturbed.get(), r, m, o.data(), kFrame - 1), -1);
    std::vector<float> a(kFrame), b(kFrame);
    ASSERT_EQ(aec3_process(plain.get(), r, m, a.data(), kFrame), 0);
    ASSERT_EQ(aec3_process(disturbed.get(), r, m, b.data(), kFrame), 0);
    ASSERT_EQ(a, b) << "frame " << f;
  }
}

TEST(Aec3Shim, ClipsInputsAndKeepsOutputsInRange) {
  Instance h = make();
  ASSERT_TRUE(h);
  // Amplitude 4 drives most samples well past 1, so the shim's clipping is exercised.
  const auto loud = white_noise(100 * kFrame, 3, 4.0f);
  const auto silent = std::vector<float>(loud.size(), 0.0f);
  const auto out = cancel(h.get(), silent, loud);
  double peak = 0.0;
  for (float v : out) peak = std::max(peak, double(std::abs(v)));
  EXPECT_LE(peak, 1.0);
  EXPECT_GT(peak, 0.5);  // the clipped microphone still comes through
}

TEST(Aec3Shim, DestroyIgnoresNull) { aec3_destroy(nullptr); }

TEST(Aec3Shim, RemovesADelayedWhiteNoiseEcho) {
  Instance h = make();
  ASSERT_TRUE(h);
  const std::size_t n = 4 * 48000, delay = 1440;  // 4 s, 30 ms
  const auto reference = white_noise(n, 1, 0.3f);
  std::vector<float> mic(n, 0.0f);
  for (std::size_t t = delay; t < n; ++t) mic[t] = 0.5f * reference[t - delay];
  const auto out = cancel(h.get(), reference, mic);
  // Energies over the last two seconds, after two seconds to adapt. 10 dB means the echo power
  // fell to a tenth.
  const double loss_db = 10.0 * std::log10(energy(mic, 2 * 48000, n) / energy(out, 2 * 48000, n));
  std::cout << "[ AEC3     ] echo loss after 2 s: " << loss_db << " dB\n";
  EXPECT_GE(loss_db, 10.0);
}

TEST(Aec3Shim, KeepsNearEndSpeechAlone) {
  Instance h = make();
  ASSERT_TRUE(h);
  const std::size_t n = 3 * 48000;
  const auto mic = speech_like(n);
  // With a silent reference there is no echo, so the speech should pass within 1 dB.
  const auto out = cancel(h.get(), std::vector<float>(n, 0.0f), mic);
  // Skip the first 100 ms: the band split delays the output by a few samples.
  const double change_db = 10.0 * std::log10(energy(out, 4800, n) / energy(mic, 4800, n));
  std::cout << "[ AEC3     ] near-end speech energy change: " << change_db << " dB\n";
  EXPECT_NEAR(change_db, 0.0, 1.0);
}

// The echo front end on the real canceller: chunks of 10 ms, the reference captured 10 ms ahead.
TEST(Aec3Shim, EchoFrontEndCancelsThroughTheTable) {
  auto echo = qm_core::EchoCanceller::create(aec3_api());
  ASSERT_TRUE(echo.has_value()) << echo.error();
  const std::size_t n = 3 * 48000, delay = 1440;
  const auto reference = white_noise(n + kFrame, 2, 0.3f);
  std::vector<float> mic(n, 0.0f), out;
  for (std::size_t t = delay; t < n; ++t) mic[t] = 0.5f * reference[t - delay];
  // The first reference frame goes in before the loop, so each step pushes the frame 10 ms ahead
  // of the mic. That is why the reference holds n + 480 samples.
  ASSERT_TRUE(echo->push_reference(std::span(reference).first(kFrame), 48000.0, 0).has_value());
  for (std::size_t at = 0; at < n; at += kFrame) {
    const auto position = static_cast<std::int64_t>(at);
    // Positions count samples at 48 kHz, with the reference one frame ahead of the mic.
    ASSERT_TRUE(echo->push_reference(std::span(reference).subspan(at + kFrame, kFrame), 48000.0, position + kFrame));
    ASSERT_TRUE(echo->push_mic(std::span(mic).subspan(at, kFrame), 48000.0, position));
    auto frame = echo->process();
    ASSERT_TRUE(frame.has_value()) << frame.error().display();
    ASSERT_EQ(frame->size(), std::size_t(kFrame));
    out.insert(out.end(), frame->begin(), frame->end());
  }
  // The same 10 dB echo loss over the last two seconds, now through the front end.
  EXPECT_GE(10.0 * std::log10(energy(mic, 2 * 48000, n) / energy(out, 2 * 48000, n)), 10.0);
}

TEST(Aec3Shim, TableHoldsTheEntryPoints) {
  const qm_core::Aec3Api& api = aec3_api();
  // The table must hold exactly the shim's extern "C" functions.
  EXPECT_EQ(api.create, &aec3_create);
  EXPECT_EQ(api.process, &aec3_process);
  EXPECT_EQ(api.destroy, &aec3_destroy);
}

}  // namespace
}  // namespace qm_engine
