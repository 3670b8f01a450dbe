// Rate matching of an output: a simulated microphone on its own clock feeds a render queue in 10 ms
// chunks, a simulated device on another clock plays 48 samples a millisecond and asks for more every
// 5 ms, and the render side takes from the queue through OutputRateMatch.
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qm-win/capture_clock.hpp"
#include "qm-win/output_rate.hpp"
#include "qm-win/processing.hpp"
#include "qm-win/pulse_backend.hpp"

namespace qm_win {
namespace {

float signal_at(std::uint64_t i) {
  std::uint32_t s = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
  s ^= s >> 15;
  return (static_cast<float>(s & 0xFFFF) / 65536.0f - 0.5f) * 0.5f;
}

struct Take {
  std::vector<float> played;       // what the device played, from the first real sample on
  double worst_error = 0.0;        // largest distance of the waiting audio from its level at 4 s (once the call has settled), samples
  std::uint64_t dry = 0;           // samples the device had to play as silence after the start
  bool engaged = false;
  bool resampling = false;
  std::uint64_t writes = 0;  // with `server`: what the server was handed, write by write
  std::uint64_t ragged = 0;  // of those, writes that were not whole pieces of 10 ms
};

// A sound server between the render side and its device (`server` below): the render side writes into a
// ring of its own, and what waits there is handed to the server as far as it takes it (20 ms) at each of
// its requests, once it has played 5 ms, and whenever the render side wrote. What the server holds is
// known as of its last request only; the render side knows it as of the last hand-over.
struct Server {
  static constexpr std::uint32_t kTarget = 960;
  static constexpr std::uint32_t kRequest = 240;
  std::uint32_t ring = 0;
  std::uint32_t fill = 0;          // what the server really holds
  std::uint32_t seen = 0;          // what it held as of its last request, plus what it was handed since
  std::uint32_t played = 0;        // since its last request
  std::uint32_t render_view = 0;   // what it held as the render side knows it: `seen` at the last hand-over
  bool asked = false;              // it asked for more in the last millisecond

  void hand_over(Take& run) {
    std::size_t n = pulse::hand_over_frames(kTarget - std::min(kTarget, seen), ring, seen, 480);
    while (n > 0) {
      const auto write = static_cast<std::uint32_t>(std::min<std::size_t>(n, 480));
      ++run.writes;
      run.ragged += write % 480 != 0;
      ring -= write;
      fill += write;
      seen += write;
      n -= write;
    }
    render_view = seen;
  }
  // The device played `frames` of what the server held.
  void play(std::uint32_t frames, Take& run) {
    fill -= frames;
    played += frames;
    if (played < kRequest) return;
    played = 0;
    seen = fill;
    asked = true;
    hand_over(run);
  }
};

// `ppm`: how much faster the microphone's clock runs than the device's. `burst`: chunks come two at a
// time. `step_at`: seconds at which the microphone delivers 20 ms extra at once (0: never). `stamped`:
// each chunk is stamped on a capture clock, as the processing thread marks the queue; the delay then
// includes the age of the newest chunk's end, the part a chunk not yet complete holds back.
// `skip_every`: every so many seconds (0: never) the device plays nothing for 256 samples (a sound
// server's graph that missed a cycle), and as many seconds later plays 256 samples at once (a cycle
// made up): the delay steps up by 5.3 ms and back, on one clock. `server`: the device is a sound
// server's (Server above, in 30 ms of ring and server together), whose device plays in blocks of this many
// samples (48: a millisecond at a time). `arrivals_only` (with a server): the render side wakes when audio
// arrives and, while audio waits for room, at the server's requests, as a render thread woken only where it
// has work (and before the first audio, to keep the cushion); what it reads of the server is as of the
// server's last request, and it says when that was.
Take simulate(double ppm, double seconds, bool burst = false, double step_at = 0.0, bool stamped = false,
              double skip_every = 0.0, std::uint32_t server = 0, bool arrivals_only = false) {
  const std::uint32_t kBuffer = server > 0 ? 1440 : 960;  // the device's 20 ms, or ring and server's 30 ms
  Server srv;
  RenderQueue queue;
  OutputRateMatch rate(kBuffer);
  const auto skip_ms = static_cast<std::uint64_t>(skip_every * 1000.0);
  std::vector<float> scratch(kBuffer);
  std::vector<float> chunk;
  Take run;
  std::uint64_t made = 0;  // microphone samples so far
  std::uint64_t extra = 0;  // of those, the step's
  std::uint64_t sent = 0;  // of those, pushed
  std::uint32_t device = 0;
  std::uint64_t written = 0;
  bool started = false;
  bool stepped = false;
  double level_at_start = -1.0;
  double smoothed = 0.0;
  CaptureClock clock(48000.0);
  double newest_end = 0.0;  // when the newest chunk's last sample was really captured
  double requested_at = 0.0;  // when the server last asked for more
  const auto steps = static_cast<std::uint64_t>(seconds * 1000.0);
  for (std::uint64_t ms = 1; ms <= steps; ++ms) {
    const double now = static_cast<double>(ms) / 1000.0;
    made = static_cast<std::uint64_t>(now * 48000.0 * (1.0 + ppm * 1e-6)) + extra;
    if (step_at > 0.0 && !stepped && now >= step_at) {
      stepped = true;
      extra += 960;
      made += 960;
      sent += 960;
      for (int i = 0; i < 960; ++i) chunk.push_back(0.0f);
      queue.push(chunk);
      chunk.clear();
    }
    const std::uint64_t unit = burst ? 960 : 480;
    bool pushed = false;
    while (made - sent >= unit) {
      chunk.clear();
      for (std::uint64_t i = 0; i < unit; ++i) chunk.push_back(signal_at(sent + i));
      queue.push(chunk);
      if (stamped) {
        newest_end = static_cast<double>(sent + unit) / (48000.0 * (1.0 + ppm * 1e-6));
        queue.mark_captured(clock.stamp(sent, unit, now) + static_cast<double>(unit) / 48000.0);
      }
      sent += unit;
      pushed = true;
    }
    // The device plays a millisecond.
    std::uint32_t due = 48;
    if (skip_ms > 0 && ms % skip_ms < 6) {
      const bool missed = (ms / skip_ms) % 2 == 1;
      const std::uint32_t part = ms % skip_ms == 5 ? 16 : 48;
      due = missed ? 48 - part : 48 + part;
    }
    if (server > 0) due = ms % (server / 48) == 0 ? server : 0;
    const std::uint32_t play = std::min<std::uint32_t>(server > 0 ? srv.fill : device, due);
    if (started) run.dry += due - play;
    if (server > 0) {
      srv.asked = false;
      srv.play(play, run);
      if (srv.asked) requested_at = now;
      device = srv.ring + srv.fill;
    } else {
      device -= play;
    }
    if (arrivals_only ? pushed || ms == 1 || (srv.asked && (queue.len() > 0 || !started)) : pushed || ms % 5 == 0) {
      const std::uint32_t free = kBuffer - (server > 0 ? srv.ring + srv.render_view : device);
      const std::size_t got = rate.pull(queue, scratch.data(), free);
      if (got > 0) started = true;
      if (started) run.played.insert(run.played.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(got));
      // Before the start the device is kept at its cushion with silence (a server's: what it grants).
      const std::uint32_t cushion = server > 0 ? Server::kTarget : 640;
      const std::uint32_t silence = started ? 0 : cushion - std::min(cushion, device);
      device += static_cast<std::uint32_t>(got) + silence;
      written += got + silence;
      if (server > 0) {
        srv.ring += static_cast<std::uint32_t>(got) + silence;
        srv.hand_over(run);
        device = srv.ring + srv.fill;
      }
      if (started && arrivals_only)
        rate.observe(srv.ring + srv.render_view, written, queue, now, requested_at);
      else if (started)
        rate.observe(device, written, queue, now);
    }
    // The audio waiting to be played, every millisecond, smoothed over half a second: the delay.
    if (started) {
      const double level = static_cast<double>(queue.len() + rate.held() + device) +
                           (stamped ? (now - newest_end) * 48000.0 : 0.0);
      smoothed = smoothed == 0.0 ? level : smoothed + (level - smoothed) / 500.0;
      if (now >= 4.0 && level_at_start < 0.0) level_at_start = smoothed;
      if (level_at_start >= 0.0 && now >= 4.5) run.worst_error = std::max(run.worst_error, std::fabs(smoothed - level_at_start));
    }
  }
  run.engaged = rate.steer().engaged();
  run.resampling = rate.resampling();
  return run;
}

// On one clock the audio is played untouched: every sample, in order, none added.
TEST(OutputRateMatch, OnOneClockTheAudioPassesSampleForSample) {
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "chunks in pairs" : "chunks one by one");
    const Take run = simulate(0.0, 60.0, burst);
    EXPECT_FALSE(run.engaged);
    EXPECT_EQ(run.dry, 0u);
    ASSERT_GT(run.played.size(), 59u * 48000u);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < run.played.size(); ++i) wrong += run.played[i] != signal_at(i);
    EXPECT_EQ(wrong, 0u);
  }
}

// A step in the level (a burst after a stall) on one clock becomes the new level: no resampling.
TEST(OutputRateMatch, AStepIsTakenAsTheNewLevel) {
  const Take run = simulate(0.0, 30.0, false, 10.0);
  EXPECT_FALSE(run.engaged);
  EXPECT_EQ(run.dry, 0u);
}

// A device that now and then misses a cycle and later makes it up moves the delay in steps of 5.3 ms,
// on one clock: over ten minutes each is taken as the new level, and nothing is resampled.
TEST(OutputRateMatch, ADeviceMissingACycleNowAndThenIsNoDrift) {
  for (const double every : {7.0, 13.0, 30.0}) {
    SCOPED_TRACE(every);
    const Take run = simulate(0.0, 600.0, false, 0.0, false, every);
    EXPECT_FALSE(run.engaged);
    EXPECT_EQ(run.dry, 0u);
  }
}

// Clocks apart: the audio waiting for the device, and with it the delay, stays within 5 ms of where it
// was, and the device never runs dry.
TEST(OutputRateMatch, ClocksApartKeepTheLevelWithinFiveMilliseconds) {
  for (const double ppm : {1000.0, -1000.0, 300.0, -100.0}) {
    SCOPED_TRACE(ppm);
    const Take run = simulate(ppm, 120.0);
    EXPECT_TRUE(run.engaged);
    EXPECT_TRUE(run.resampling);
    EXPECT_LE(run.worst_error, 240.0);
    EXPECT_EQ(run.dry, 0u);
  }
}

// The steering alone, on a level that a microphone on another clock moves by `ppm` (plus `jitter` samples
// of noise each way on every look, and one step of `step` samples at `step_at` seconds), looked at every
// 5 ms. The delay is taken where it stands at 5 s, once the call has settled; `worst` is the furthest the
// level then moves from it, in samples.
struct SteerRun {
  double worst = 0.0;
  bool engaged = false;
};

SteerRun steer_level(double ppm, double seconds, double jitter, double step = 0.0, double step_at = 0.0) {
  RateSteer steer;
  double level = 1200.0;
  double start = -1.0;
  SteerRun run;
  std::uint32_t seed = 12345;
  bool stepped = false;
  for (double now = 0.0; now < seconds; now += 0.005) {
    level += (ppm * 1e-6 - (steer.ratio() - 1.0)) * kTimelineRate * 0.005;
    if (step != 0.0 && !stepped && now >= step_at) {
      stepped = true;
      level += step;
      start = -1.0;  // the delay is taken again after the step
    }
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0) * jitter;
    steer.observe(level + noise, now, false);
    if (now >= 5.0 && start < 0.0 && !(stepped && now < step_at + 5.0)) start = level;
    if (start >= 0.0) run.worst = std::max(run.worst, std::fabs(level - start));
  }
  run.engaged = steer.engaged();
  return run;
}

// Clocks apart by a few hundred to a thousand parts per million, with the level's jitter: the level,
// and with it the delay, stays within 4 ms of where it stood once the call had settled.
TEST(RateSteer, ADriftIsHeldWithinFourMillisecondsOfTheSettledDelay) {
  for (const double ppm : {300.0, -300.0, 1000.0, -1000.0}) {
    for (const double jitter : {0.0, 48.0}) {
      SCOPED_TRACE(testing::Message() << ppm << " ppm, jitter " << jitter);
      const SteerRun run = steer_level(ppm, 120.0, jitter);
      EXPECT_TRUE(run.engaged);
      EXPECT_LE(run.worst, 192.0);
    }
  }
}

// Clocks apart and steered, the level steps (silence padded in while the machine stalled, or late audio
// cut): the loop takes the level back to where it stood at up to its largest change, and stops there. A
// loop that learned the step as part of the drift while it ran at its largest change would carry the level
// past its place by as much again as it had learned, and take seconds more to come back.
TEST(RateSteer, AStepWhileSteeringIsTakenBackWithoutOvershoot) {
  for (const double ppm : {1000.0, -1000.0}) {
    for (const double step : {960.0, -960.0, 480.0}) {
      SCOPED_TRACE(testing::Message() << ppm << " ppm, step " << step);
      RateSteer steer;
      double level = 1200.0;
      double before = 0.0;
      double past = 0.0;  // the furthest beyond `before`, on the side away from the step
      bool stepped = false;
      for (double now = 0.0; now < 60.0; now += 0.005) {
        level += (ppm * 1e-6 - (steer.ratio() - 1.0)) * kTimelineRate * 0.005;
        if (now < 30.0) {
          before = level;
        } else if (!stepped) {
          ASSERT_TRUE(steer.engaged());
          level += step;
          stepped = true;
        } else {
          past = std::max(past, (before - level) * (step > 0 ? 1.0 : -1.0));
        }
        steer.observe(level, now, false);
      }
      EXPECT_LE(past, 72.0);
      EXPECT_LE(std::fabs(level - before), 24.0);
    }
  }
}

// One clock: a jittery level, or one that steps (a stall, a trimmed queue) and then holds, is never steered.
TEST(RateSteer, OneClockNeverEngagesForJitterOrAStep) {
  for (const double jitter : {24.0, 96.0}) {
    for (const double step : {0.0, 480.0, -480.0, 150.0}) {
      SCOPED_TRACE(testing::Message() << "jitter " << jitter << ", step " << step);
      EXPECT_FALSE(steer_level(0.0, 120.0, jitter, step, 20.0).engaged);
    }
  }
}

// One clock, a step too small to be seen as one (a stall that leaves the level 2–4.6 ms elsewhere), at
// any moment between two of the once-a-second marks: the smoothed level takes it over about a second,
// so the mark in the middle of two windows can catch it half done, and each window then seems to move.
// Still a step, not a drift: nothing is steered.
TEST(RateSteer, OneClockNeverEngagesForASmallStepWhereverItFalls) {
  for (const double step : {100.0, 130.0, 160.0, 190.0, 220.0, -100.0, -130.0, -160.0, -190.0, -220.0}) {
    for (int at = 0; at < 20; ++at) {
      for (const double jitter : {0.0, 24.0}) {
        const double when = 20.0 + 0.05 * at;
        SCOPED_TRACE(testing::Message() << "step " << step << " at " << when << " s, jitter " << jitter);
        EXPECT_FALSE(steer_level(0.0, 60.0, jitter, step, when).engaged);
      }
    }
  }
}

// The same with each chunk stamped on a capture clock, which follows a faster microphone in steps and so
// may put the newest audio's end a little after the present: the delay still stays within 5 ms.
TEST(OutputRateMatch, ClocksApartWithStampedChunksKeepTheDelayWithinFiveMilliseconds) {
  for (const double ppm : {1000.0, -1000.0, 300.0}) {
    SCOPED_TRACE(ppm);
    const Take run = simulate(ppm, 120.0, false, 0.0, true);
    EXPECT_TRUE(run.engaged);
    EXPECT_LE(run.worst_error, 240.0);
    EXPECT_EQ(run.dry, 0u);
  }
  const Take same = simulate(0.0, 60.0, false, 0.0, true);
  EXPECT_FALSE(same.engaged);
  EXPECT_EQ(same.dry, 0u);
}

// Taking over from the plain copy neither repeats nor skips audio: on a slow signal the resampled
// output continues the copied one in place.
TEST(DriftResampler, TakesOverWhereTheCopyLeftOff) {
  DriftResampler resampler;
  ASSERT_TRUE(resampler.valid());
  const std::size_t h = 2 * resampler.latency();
  auto slow = [](std::size_t i) { return static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i))); };
  std::vector<float> history(h), in(4000), out(4000);
  for (std::size_t i = 0; i < h; ++i) history[i] = slow(1000 + i);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = slow(1000 + h + i);
  resampler.resume_after(history);
  std::size_t produced = 0, consumed = 0;
  while (consumed < in.size()) {
    const auto step = resampler.process(std::span<const float>(in).subspan(consumed, std::min<std::size_t>(480, in.size() - consumed)),
                                        std::span<float>(out).subspan(produced));
    consumed += step.consumed;
    produced += step.produced;
  }
  ASSERT_GT(produced, 3000u);
  double worst = 0.0;
  for (std::size_t i = 0; i < produced; ++i) worst = std::max(worst, std::fabs(double(out[i]) - double(in[i])));
  EXPECT_LT(worst, 0.01);
}

// Through a sound server, audio reaches it in whole pieces of 10 ms, resampled or not: the daemon's timed
// devices (the cable's null sink) count what they play part by part in whole microseconds, and fed ragged
// lengths (a resampler's at each wake, a first cushion's, a write the server took part of) the cable played
// fast. The server, seen only as of its last request, never runs dry for what was held back, and the
// delay holds.
TEST(OutputRateMatch, AudioReachesAServerInWholePieces) {
  for (const double ppm : {1000.0, -1000.0, 400.0, -400.0, 0.0}) {
    for (const std::uint32_t block : {48u, 240u, 480u}) {
      SCOPED_TRACE(testing::Message() << ppm << " ppm, the device plays " << block << " at a time");
      const Take run = simulate(ppm, 60.0, false, 0.0, true, 0.0, block);
      EXPECT_EQ(run.resampling, ppm != 0.0);
      EXPECT_GT(run.writes, 2000u);
      EXPECT_LE(run.ragged * 20, run.writes);  // 5 % at most: where the server ran low
      EXPECT_EQ(run.dry, 0u);
      EXPECT_LE(run.worst_error, 240.0);
    }
  }
}

// A render side that wakes only where it has work looks at the server at any phase against its requests,
// and what it reads of the server may be up to a request old: taken for what it is by when it was true,
// clocks apart still keep the delay within 5 ms and the device never runs dry.
TEST(OutputRateMatch, ReportsReadLongAfterTheServersRequestKeepTheDelay) {
  for (const double ppm : {1000.0, -1000.0, 300.0, -300.0}) {
    SCOPED_TRACE(testing::Message() << ppm << " ppm");
    const Take run = simulate(ppm, 120.0, false, 0.0, true, 0.0, 48, true);
    EXPECT_TRUE(run.engaged);
    EXPECT_LE(run.worst_error, 240.0);
    EXPECT_EQ(run.dry, 0u);
  }
  const Take same = simulate(0.0, 120.0, false, 0.0, true, 0.0, 48, true);
  EXPECT_FALSE(same.engaged);
  EXPECT_EQ(same.dry, 0u);
}

// What the server is handed at once: all it takes of what waits, but only in whole pieces as long as the
// server then still holds 10 ms; below that everything goes, a piece or not. Without a piece length
// (`piece` 0) everything goes as it comes.
TEST(HandOver, KeepsPiecesWholeOnlyWhileTheServerHoldsEnough) {
  struct Case {
    const char* what;
    std::size_t writable, waiting, held, piece, frames;
  };
  for (const Case c : {
           Case{"no piece length: as it comes", 483, 960, 477, 0, 483},
           Case{"no piece length: all that waits", 960, 301, 0, 0, 301},
           Case{"a piece, the rest waits", 483, 960, 477, 480, 480},
           Case{"two pieces", 960, 1000, 0, 480, 960},
           Case{"the server full enough, nothing", 240, 300, 720, 480, 0},
           Case{"no piece fits, the server holds 10 ms: nothing", 300, 700, 480, 480, 0},
           Case{"no piece fits, the server below 10 ms: all", 300, 700, 479, 480, 300},
           Case{"a piece, the server nearly dry", 900, 700, 60, 480, 480},
           Case{"a piece leaves it at 10 ms", 700, 600, 0, 480, 480},
           Case{"a remainder with the server nearly dry: all", 400, 1000, 250, 480, 400},
           Case{"a remainder with the server dry: all", 960, 300, 0, 480, 300},
           Case{"a remainder with the server at 4 ms: all", 700, 479, 200, 480, 479},
           Case{"nothing taken", 0, 480, 960, 480, 0},
       }) {
    SCOPED_TRACE(testing::Message() << c.what << ": " << c.writable << " writable, " << c.waiting << " waiting, "
                                    << c.held << " held");
    EXPECT_EQ(pulse::hand_over_frames(c.writable, c.waiting, c.held, c.piece), c.frames);
  }
}

// The newest audio's end may be stamped a little after the present: a capture clock following a faster
// microphone moves its times earlier only in steps, and runs a little ahead in between. That audio has just
// arrived: the delay is the audio waiting, as it is where the newest audio's age falls to none from the other
// side. Taken as a level that falls between looks, it would drop whenever the stamps ran ahead, and a
// drifting call would be steered by those drops for as long as they lasted.
TEST(OutputRateMatch, TheDelayIsTheSameWhetherTheNewestAudioIsStampedBeforeOrAfterThePresent) {
  for (const double age_ms : {-2.0, -1.0, -0.4, -0.05, 0.05, 0.4, 1.0, 5.0}) {
    SCOPED_TRACE(testing::Message() << "the newest audio " << age_ms << " ms old");
    RenderQueue queue;
    OutputRateMatch rate(960);
    std::uint64_t written = 960;
    for (int look = 0; look < 1600; ++look) {  // 8 s, a look every 5 ms
      const double now = 100.0 + 0.005 * look;
      written += 240;  // the device played 240 and was topped up to 960 again
      queue.mark_captured(now - age_ms / 1000.0);
      rate.observe(960, written, queue, now);
    }
    EXPECT_FALSE(rate.steer().engaged());
    EXPECT_NEAR(rate.steer().target(), 960.0 + std::max(0.0, age_ms) * 48.0, 2.0);
  }
}

// Changing the ratio anywhere in its range and processing allocate nothing.
TEST(DriftResampler, SteeringAllocatesNothing) {
  DriftResampler resampler;
  ASSERT_TRUE(resampler.valid());
  std::vector<float> in(480, 0.1f), out(1000);
  resampler.resume_after(std::vector<float>(2 * resampler.latency(), 0.0f));
  const auto before = mallinfo2();
  for (int i = 0; i < 2000; ++i) {
    const double ratio = 1.0 + 0.006 * std::sin(0.05 * i);  // beyond the range both ways, and 1 itself
    resampler.set_ratio(i % 7 == 0 ? 1.0 : ratio);
    (void)resampler.process(in, out);
  }
  const auto after = mallinfo2();
  EXPECT_EQ(after.uordblks, before.uordblks);
  EXPECT_EQ(after.hblkhd, before.hblkhd);
}

}  // namespace
}  // namespace qm_win
