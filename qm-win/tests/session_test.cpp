/*
 * Checks Session::start and stop against the simulated backend from SimMachine. Each test starts a
 * session, feeds the fake microphone with push_mic, reads each endpoint's rendered audio with
 * take_rendered, and checks the session's fields, stats, started threads and stream log. Tests
 * that need a clean backend swap in a new `sim`, install it with ScopedBackend and rerun SetUp
 * before starting. Failures are scripted per endpoint and call, or by refusing a named thread.
 * Each failure case checks the error text and that no thread is left running.
 */
#include "qm-win/session.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "qm-core/log.hpp"
#include "qm-core/testing/fake_aec3.hpp"
#include "sim_session_fixture.hpp"

namespace qm_win {
namespace {

using qm_core::testing::kFakeAec3;
using sim::Call;

class SessionTest : public testing::SimMachine {
 protected:
  // Every test uses EngineKind::Off; only the outputs, echo_mode and reference endpoint vary. By
  // the cases below, 0 leaves echo cancellation off, 1 uses it only when the reference is
  // speakers, and 2 uses it on headphones too.
  static SessionConfig config(std::vector<std::optional<std::string>> outputs, std::uint8_t echo_mode = 0,
                              std::optional<std::string> reference = std::nullopt) {
    SessionConfig c;
    c.outputs = std::move(outputs);
    c.kind = qm_core::EngineKind::Off;
    c.echo_mode = echo_mode;
    c.reference = std::move(reference);
    return c;
  }

  qm_core::Result<Session> start(SessionConfig c) { return Session::start(std::move(c), kFakeAec3); }

  // Plays the endpoint until `count` samples other than silence came out (bounded).
  std::vector<float> play_until(std::u16string_view id, std::size_t count) {
    // Each attempt takes 480 rendered samples and keeps only the non-zero ones, so leading silence
    // is skipped. A caller comparing the result to a signal must use one with no zero samples. If
    // `eventually` gives up, fewer than `count` samples come back.
    std::vector<float> heard;
    eventually([&] {
      for (float v : sim->take_rendered(id, 480)) {
        if (v != 0.0f) heard.push_back(v);
      }
      return heard.size() >= count;
    });
    return heard;
  }
};

TEST_F(SessionTest, TheMicrophoneReachesEveryOutputOnce) {
  // The duplicate "cable" is opened once and the empty entry resolves to the default endpoint
  // "spk", which leaves two outputs.
  auto session = start(config({"cable", "cable", std::nullopt}));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_EQ(session->outputs.size(), 2u) << "the cable given twice is used once";
  ASSERT_EQ(session->queues.size(), 2u);
  EXPECT_EQ(session->output_endpoints[0].name, "CABLE Input");
  EXPECT_EQ(session->output_endpoints[1].id, "spk") << "no id: the default";
  EXPECT_EQ(session->input.name, "Desk Microphone");
  EXPECT_FALSE(session->reference.has_value());
  EXPECT_FALSE(session->echo_active);
  // Echo mode 0 starts no loopback, so the order is the processing thread, one render thread per
  // output, then capture.
  EXPECT_EQ(sim->threads_started(), (std::vector<std::string>{"qm-process", "qm-render", "qm-render", "qm-capture"}));

  std::vector<float> voice(4800);
  // The ramp starts at 0.01, so play_until drops none of it, and every sample differs, so a
  // reordering would show. It rises throughout, so the input peak is the last value, 0.01 + 1e-5 ×
  // 4799 = 0.05799.
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.01f + 1e-5f * static_cast<float>(i);
  // Ten pushes of 480 samples each, which the next line waits to see counted as 10 blocks.
  for (std::size_t i = 0; i < voice.size(); i += 480) push_mic({voice.begin() + i, voice.begin() + i + 480});
  ASSERT_TRUE(eventually([&] { return session->stats->blocks.load() == 10; }));
  for (auto id : {u"cable", u"spk"}) EXPECT_EQ(play_until(id, voice.size()), voice);
  EXPECT_EQ(session->stats->dropped_samples.load(), 0u);
  EXPECT_FLOAT_EQ(session->stats->input_peak_value(), voice.back());
  EXPECT_FALSE(session->error().has_value());
}

TEST_F(SessionTest, EchoModeAndFormFactorDecideTheReferenceStreams) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::optional<std::string> reference;
    std::vector<std::optional<std::string>> outputs;
    // has_reference says a reference endpoint was resolved. active says the canceller runs, and
    // with it a loopback capture. notice says the headphones skip was logged.
    bool has_reference;
    bool active;
    std::vector<std::string> threads;
    bool notice;
  } cases[] = {
      {"off", 0, std::nullopt, {"cable"}, false, false, {"qm-process", "qm-render", "qm-capture"}, false},
      {"speakers", 1, std::nullopt, {"cable"}, true, true,
       {"qm-process", "qm-render", "qm-render", "qm-loopback", "qm-capture"}, false},
      {"headphones skipped", 1, "hp", {"cable"}, true, false, {"qm-process", "qm-render", "qm-capture"}, true},
      {"headphones forced", 2, "hp", {"cable"}, true, true,
       {"qm-process", "qm-render", "qm-render", "qm-loopback", "qm-capture"}, false},
      {"speakers are an output: no keep-alive", 1, "spk", {"cable", "spk"}, true, true,
       {"qm-process", "qm-render", "qm-render", "qm-loopback", "qm-capture"}, false},
      {"no outputs", 2, std::nullopt, {}, true, true, {"qm-process", "qm-render", "qm-loopback", "qm-capture"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is per case, so the notice check only sees this case's log lines.
    qm_core::log::ScopedCapture log;
    // threads_started accumulates on the shared backend across cases, so only the threads started
    // after `before` are compared.
    auto before = sim->threads_started().size();
    auto session = start(config(c.outputs, c.mode, c.reference));
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->reference.has_value(), c.has_reference);
    EXPECT_EQ(session->echo_active, c.active);
    EXPECT_EQ(session->loopback.has_value(), c.active);
    const auto all = sim->threads_started();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.threads);
    EXPECT_EQ(log.sink().contains(qm_core::log::Level::Info,
                                  "Speaker echo cancellation skipped: 'Headphones' is Headphones, not speakers"),
              c.notice);
    // Each session is stopped so the next case starts with no thread running.
    session->stop();
    EXPECT_EQ(sim->running_threads(), 0u);
  }
}

TEST_F(SessionTest, StopEndsTheThreadsInOrderAndASecondStopDoesNothing) {
  // Mode 1 with the default speakers as reference, where the speakers are not an output, adds a
  // keep-alive stream on them.
  auto session = start(config({"cable"}, 1));
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_TRUE(session->keep_alive.has_value());
  const std::size_t started = sim->stream_log().size();
  session->stop();
  const auto log = sim->stream_log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(started), log.end()),
            (std::vector<std::string>{"stop mic", "stop spk (loopback)", "stop spk", "stop cable"}));
  EXPECT_EQ(sim->running_threads(), 0u);
  EXPECT_FALSE(session->mic || session->loopback || session->keep_alive);
  EXPECT_TRUE(session->outputs.empty());
  // The second stop must add nothing to the stream log.
  session->stop();
  EXPECT_EQ(sim->stream_log().size(), log.size());
}

TEST_F(SessionTest, ALostDeviceOnAnyStreamIsTheSessionErrorAndStopStillReturns) {
  struct Case {
    const char* name;
    const char16_t* endpoint;
    // The cable and keep-alive cases give the same "output:" text, so the text alone does not tell
    // them apart.
    Call call;  // scripted to report the lost device
    std::string text;
  } cases[] = {
      {"microphone", u"mic", Call::GetNextPacketSize, "microphone capture: the device was removed or reconfigured"},
      {"cable", u"cable", Call::GetCurrentPadding, "output: the device was removed or reconfigured"},
      {"keep-alive", u"spk", Call::GetCurrentPadding, "output: the device was removed or reconfigured"},
      {"loopback", u"spk", Call::GetNextPacketSize, "speaker reference capture: the device was removed or reconfigured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = start(config({"cable"}, 1));
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_FALSE(session->error().has_value());
    // The failure is scripted after a clean start. One mic block is then pushed and both endpoints
    // are drained, so the streams keep calling into the backend and reach the scripted call.
    sim->endpoint(c.endpoint).failures.set(c.call, sim::Failure{layer::AUDCLNT_E_DEVICE_INVALIDATED});
    push_mic(std::vector<float>(480, 0.1f));
    sim->take_rendered(u"cable", 480);
    sim->take_rendered(u"spk", 480);
    EXPECT_TRUE(eventually([&] { return session->error().has_value(); }));
    EXPECT_EQ(session->error(), c.text);
    // Read twice, so the error is shown to be kept and not cleared by reading it.
    EXPECT_EQ(session->error(), c.text) << "the text stays";
    session->stop();
    EXPECT_EQ(sim->running_threads(), 0u);
    // The backend is shared across cases, so the scripted failure is removed before the next one.
    sim->endpoint(c.endpoint).failures.clear(c.call);
  }
}

TEST_F(SessionTest, AnInvalidatedMicrophoneReportsTheDeviceText) {
  auto session = start(config({"cable"}));
  ASSERT_TRUE(session.has_value());
  // Invalidates the whole endpoint instead of scripting one call.
  sim->invalidate(u"mic");
  EXPECT_TRUE(eventually([&] { return session->error().has_value(); }));
  EXPECT_EQ(session->error(), "microphone capture: the device was removed or reconfigured");
}

// Speakers that play nothing may deliver no loopback at all: that pause is silence on the reference,
// not a stopped capture, so the call goes on and the microphone comes through. The silence is made up
// as the microphone's audio comes, so the call does not wait on the loopback thread's own timer, which
// may sleep longer than it asked to on a loaded machine.
TEST_F(SessionTest, ASpeakerPauseIsSilenceOnTheReferenceAndTheCallGoesOn) {
  for (const bool timer_late : {false, true}) {
    SCOPED_TRACE(timer_late ? "the loopback's timer never fires" : "timers on time");
    // A new backend for each pass, so the held timeouts and rendered frames of the first pass do
    // not carry over.
    sim = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend fresh{sim};
    SetUp();
    sim->hold_wait_timeouts(timer_late);
    auto session = start(config({"cable"}, 1));
    ASSERT_TRUE(session.has_value()) << session.error();
    // The keep-alive fills 2/3 of the speakers' buffer once, at the clock's start; then the speakers play
    // nothing more (no one takes their output), so their loopback delivers nothing.
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"spk") == 1600; }));
    std::size_t heard = 0;
    for (std::size_t i = 0; i < 30; ++i) {
      push_mic(std::vector<float>(480, 0.1f));
      // The loopback hands on silence once the reference is more than 50 ms behind the clock.
      ASSERT_TRUE(eventually([&] {
        // Only samples exactly 0.1 count, so silence does not count and neither does audio the
        // canceller altered.
        for (float v : sim->take_rendered(u"cable", 480)) heard += v == 0.1f;
        // This lets the microphone run at most 3600 samples behind. The first seven chunks pass at
        // once. At chunk 7, (7+1) × 480 = 3840, so at least 240 samples must have come out.
        return heard + 3600 >= (i + 1) * 480;
      })) << "chunk " << i;
    }
    EXPECT_FALSE(session->error().has_value()) << *session->error();
    EXPECT_EQ(session->stats->dropped_samples.load(), 0u);
    session->stop();
    sim->hold_wait_timeouts(false);
    EXPECT_EQ(sim->running_threads(), 0u);
  }
}

TEST_F(SessionTest, EchoIsCancelledAgainstTheSpeakersOnTheSharedClock) {
  // The fake canceller subtracts the reference. The speakers play silence (keep-alive), so the
  // microphone comes out unchanged once both streams are on the timeline.
  auto session = start(config({"cable"}, 1));
  ASSERT_TRUE(session.has_value()) << session.error();
  // 1600 frames is the keep-alive's fill of two thirds of the speakers' buffer.
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"spk") == 1600; }));
  for (int i = 0; i < 20; ++i) {
    push_mic(std::vector<float>(480, 0.125f));
    // Taking 480 frames from the speakers moves their clock and makes room for the next keep-alive
    // packet.
    sim->take_rendered(u"spk", 480);
    // The speakers' next packet is written before the clock moves on.
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"spk") == 1600; }));
  }
  const auto heard = play_until(u"cable", 2400);
  // This guards the next loop, which would pass vacuously if `eventually` gave up with nothing
  // heard.
  ASSERT_GE(heard.size(), 2400u);
  for (float v : heard) ASSERT_EQ(v, 0.125f);
  EXPECT_FALSE(session->error().has_value());
}

TEST_F(SessionTest, FailedStartsNameTheDeviceAndLeaveNoThreadRunning) {
  struct Case {
    const char* name;
    const char16_t* endpoint;  // null: the thread refusal below
    Call call;
    // Names the thread that spawn_thread refuses when `endpoint` is null.
    const char* refused_thread;
    std::uint8_t echo;
    std::string text;
  } cases[] = {
      {"output", u"cable", Call::Initialize, nullptr, 1,
       "cannot open output 'CABLE Input': Catastrophic failure (0x8000FFFF)"},
      {"keep-alive", u"spk", Call::Initialize, nullptr, 1,
       "cannot keep 'Speakers' active: Catastrophic failure (0x8000FFFF)"},
      {"speaker reference", u"spk", Call::GetCaptureService, nullptr, 1,
       "cannot capture speaker reference from 'Speakers': Catastrophic failure (0x8000FFFF)"},
      {"microphone", u"mic", Call::Start, nullptr, 1,
       "cannot open microphone 'Desk Microphone': Catastrophic failure (0x8000FFFF)"},
      {"microphone thread", nullptr, Call::Start, "qm-capture", 1,
       "cannot open microphone 'Desk Microphone': Not enough memory resources are available to process this "
       "command. (0x80070008)"},
      {"microphone thread without a code", nullptr, Call::Start, "qm-capture", 0,
       "cannot open microphone 'Desk Microphone': Catastrophic failure (0x8000FFFF)"},
      {"processing thread", nullptr, Call::Start, "qm-process", 0,
       "cannot start processing thread: Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend fresh{sim};
    SetUp();
    if (c.endpoint) {
      sim->endpoint(c.endpoint).failures.set(c.call, sim::Failure{});
    } else {
      // Error codes: 11 for the processing thread and 8 for the others, and 0 for the case without
      // a code. With 0, the microphone text falls back to the one a default scripted failure
      // gives.
      const bool without_code = std::string(c.name).ends_with("without a code");
      sim->refuse_thread(c.refused_thread,
                         without_code ? 0 : (std::string(c.refused_thread) == "qm-process" ? 11 : 8));
    }
    auto session = start(config({"cable"}, c.echo));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.text);
    EXPECT_EQ(sim->running_threads(), 0u) << "no thread outlives the failed start";
  }
}

TEST_F(SessionTest, AnEndpointErrorComesBeforeAnyThread) {
  // "nowhere" names no endpoint. The start must fail before any thread is spawned or any stream is
  // started.
  auto missing = start(config({"nowhere"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(sim->threads_started().empty());
  EXPECT_TRUE(sim->stream_log().empty());
}

}  // namespace
}  // namespace qm_win
