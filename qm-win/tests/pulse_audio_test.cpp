// Live sessions on a real sound server with real engines and the real echo canceller: what comes out
// of the cable compared with the offline enhancer, and the echo of the speakers removed.
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "pulse_fixture.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-core/wav/testing/recordings.hpp"
#include "qm-win/session.hpp"
#include "tools/enhance.hpp"

namespace qm_win {
namespace {

using testing::energy;

// The sum of a[i] * b[i + lag] over the samples both have.
template <typename T>
double correlation(const std::vector<T>& a, const std::vector<T>& b, std::ptrdiff_t lag) {
  const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -lag);
  const std::ptrdiff_t to = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(a.size()), static_cast<std::ptrdiff_t>(b.size()) - lag);
  double s = 0;
  for (std::ptrdiff_t i = from; i < to; ++i) s += double(a[static_cast<std::size_t>(i)]) * b[static_cast<std::size_t>(i + lag)];
  return s;
}

// The lag (in samples) at which `recorded` best matches `reference`: first on 1 ms energy envelopes,
// then sample by sample around the envelope's answer. Either way: the two recordings start whenever
// their streams got their first audio, and on a slow build the cable's may start well after the
// microphone's, so that a sound sits earlier in it than in the microphone's recording.
std::ptrdiff_t best_lag(const std::vector<float>& reference, const std::vector<float>& recorded) {
  auto envelope = [](const std::vector<float>& x) {
    std::vector<double> e(x.size() / 48);
    for (std::size_t i = 0; i < e.size(); ++i)
      e[i] = energy(std::span<const float>(x.data() + i * 48, 48));
    return e;
  };
  const auto a = envelope(reference);
  const auto b = envelope(recorded);
  std::ptrdiff_t coarse = 0;
  double best = -1;
  for (std::ptrdiff_t lag = 100 - static_cast<std::ptrdiff_t>(a.size()); lag + 100 < static_cast<std::ptrdiff_t>(b.size()); ++lag) {
    if (const double s = correlation(a, b, lag); s > best) best = s, coarse = lag;
  }
  std::ptrdiff_t fine = coarse * 48;
  best = -1e300;
  for (std::ptrdiff_t lag = coarse * 48 - 96; lag <= coarse * 48 + 96; ++lag) {
    if (const double s = correlation(reference, recorded, lag); s > best) best = s, fine = lag;
  }
  return fine;
}

class PulseAudioTest : public testing::PulseDaemon {
 protected:
  SessionConfig config(qm_core::EngineKind kind, std::uint8_t echo) const {
    SessionConfig c = testing::cable_session(cable_in_, kind, echo);
    c.models_dir = qm_engine::models_dir();
    return c;
  }

  static qm_wav::Audio speech(const char* name) {
    auto audio = qm_wav::read_audio(qm_wav::testing::shared_recording(name));
    EXPECT_TRUE(audio.has_value()) << (audio ? "" : audio.error());
    return audio ? qm_tools::to_session_rate(*audio) : qm_wav::Audio{48000, {}};
  }
};

TEST_F(PulseAudioTest, StandardQualityOnTheCableMatchesTheOfflineEnhancer) {
  auto noisy = speech("p232_013_noisy.wav");
  ASSERT_FALSE(noisy.samples.empty());
  // One second of silence first: the server's remapped sources start late.
  std::vector<float> input(48000, 0.0f);
  input.insert(input.end(), noisy.samples.begin(), noisy.samples.end());

  auto session = Session::start(config(qm_core::EngineKind::Standard, 0));
  ASSERT_TRUE(session.has_value()) << session.error();
  // What the microphone delivered (a busy machine may have lost some of what was played) is what the
  // offline enhancer gets too.
  testing::Recorder microphone("mic");
  testing::Recorder recorder(cable_out_);
  testing::Player player("micfeed");
  player.queue->push(input);
  ASSERT_TRUE(testing::eventually([&] { return player.queue->len() == 0; }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto& live = recorder.finish();
  const auto& heard = microphone.finish();

  auto engine = qm_engine::build_engine(qm_core::EngineKind::Standard, qm_core::DeviceChoice::Cpu,
                                        qm_engine::models_dir(), false);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const auto offline = qm_tools::enhance(qm_wav::Audio{48000, heard}, std::move(engine->engine)).audio.samples;
  EXPECT_FALSE(session->error().has_value()) << *session->error();
  const std::uint64_t dropped = session->stats->dropped_samples.load();
  const std::uint64_t underrun = session->outputs[0].underrun->load();
  std::printf("live session: dropped %llu, underrun %llu samples\n", static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(underrun));
  // Audio the session had to drop (a server that stalled and then delivered a burst, on a busy machine)
  // makes the two differ where it was cut: there is then nothing to judge.
  if (dropped > 0) GTEST_SKIP() << "the sound server stalled: the session dropped " << dropped << " samples";

  // Compare the speech in half-second windows, each aligned on its own, so that
  // audio lost to a stalled server on a busy machine spoils only its own windows.
  const std::vector<float>& reference = offline;
  const std::ptrdiff_t lag = best_lag(reference, live);
  constexpr std::size_t kWindow = 24000;
  std::vector<double> windows_db;
  for (std::size_t at = 0; at + kWindow <= reference.size(); at += kWindow) {
    const std::span<const float> want(reference.data() + at, kWindow);
    if (energy(want) < 1e-3) continue;  // nearly silent: nothing to compare
    // The window's own lag, searched 200 ms either side of the overall one.
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(at) + lag - 9600);
    const std::ptrdiff_t to = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(live.size()),
                                                       static_cast<std::ptrdiff_t>(at + kWindow) + lag + 9600);
    if (to - from < static_cast<std::ptrdiff_t>(kWindow)) continue;
    const std::vector<float> want_copy(want.begin(), want.end());
    const std::vector<float> segment(live.begin() + from, live.begin() + to);
    const std::ptrdiff_t found = best_lag(want_copy, segment);
    if (found < 0 || static_cast<std::size_t>(found) + kWindow > segment.size()) continue;
    const auto shift = static_cast<std::size_t>(found);
    double error = 0;
    for (std::size_t i = 0; i < kWindow; ++i) error += std::pow(double(segment[shift + i]) - want[i], 2);
    const double best_db = 10 * std::log10(energy(want) / std::max(error, 1e-20));
    windows_db.push_back(best_db);
  }
  ASSERT_GE(windows_db.size(), 4u);
  std::sort(windows_db.begin(), windows_db.end());
  const double similarity_db = windows_db[windows_db.size() / 2];
  std::printf("standard quality live vs offline: median %.1f dB over %zu windows (worst %.1f, lag %td)\n", similarity_db,
              windows_db.size(), windows_db.front(), lag);
  RecordProperty("similarity_db", std::to_string(similarity_db));
  EXPECT_GT(similarity_db, 15.0);  // measured: about 220 dB, the same samples to float precision
}

TEST_F(PulseAudioTest, TheSpeakersEchoInTheMicrophoneIsReducedByAtLeast10dB) {
  // The speakers' output returns into the microphone 60 ms later, as a room would bring it back.
  ASSERT_FALSE(pactl("load-module module-loopback source=speakers.monitor sink=micfeed channels=1 latency_msec=60").empty());
  auto far_end = speech("p232_001-009_noisy.wav");
  ASSERT_GT(far_end.samples.size(), 48000u * 5);
  far_end.samples.resize(48000 * 5);

  double level_db[2] = {};
  for (const std::uint8_t echo : {0, 1}) {
    auto session = Session::start(config(qm_core::EngineKind::Off, echo));
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->echo_active, echo == 1);
    testing::Recorder recorder(cable_out_);
    testing::Player player("speakers");
    player.queue->push(far_end.samples);
    ASSERT_TRUE(testing::eventually([&] { return player.queue->len() == 0; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto& heard = recorder.finish();
    EXPECT_FALSE(session->error().has_value()) << *session->error();
    // The last three seconds of the far end's speech, once the canceller had two seconds to adapt:
    // find where the echo starts, then measure from two seconds after it.
    std::size_t start = 0;
    while (start < heard.size() && std::fabs(heard[start]) < 1e-3f) ++start;
    ASSERT_LT(start + 48000 * 4, heard.size());
    const std::span<const float> window(heard.data() + start + 96000, 96000);
    const std::span<const float> played(far_end.samples.data() + 96000, 96000);
    level_db[echo] = 10 * std::log10(energy(window) / energy(played) + 1e-20);
    std::printf("echo %s: cable level %.1f dB relative to the far end\n", echo ? "on" : "off", level_db[echo]);
  }
  EXPECT_GT(level_db[0], -3.0) << "the echo path reaches the microphone";
  EXPECT_LT(level_db[1], level_db[0] - 10.0);
}

}  // namespace
}  // namespace qm_win
