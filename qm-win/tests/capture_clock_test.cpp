#include "qm-win/capture_clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm_win {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kPiece = 480;

// A scripted capture stream: pieces of 480 frames captured from `origin` on a device whose clock runs
// `ppm` fast, each arriving `latency` after its last frame, except where the script says otherwise.
struct Script {
  std::string name;
  double origin = 100.0;
  double latency = 0.001;
  double ppm = 0.0;
  std::size_t pieces = 3000;  // 30 s
  // The arrival of piece i, given when it would arrive on a steady stream (none: steady).
  std::function<double(std::size_t, double)> arrival = [](std::size_t, double steady) { return steady; };
  // Pieces the stream never delivers (an overflow or a hole), whose positions still count.
  std::function<bool(std::size_t)> lost = [](std::size_t) { return false; };
};

double captured_at(const Script& s, std::uint64_t position) {
  return s.origin + static_cast<double>(position) / (kRate * (1.0 + s.ppm * 1e-6));
}

// The largest distance of a stamp from the true capture time of its first frame, and of two successive
// stamps from the spacing of their positions.
struct Errors {
  double time = 0.0;
  double spacing = 0.0;
};

Errors run(const Script& s, bool follow_losses) {
  CaptureClock clock(kRate, follow_losses);
  Errors e;
  double previous_stamp = 0.0;
  std::uint64_t previous_position = 0;
  bool first = true;
  for (std::size_t i = 0; i < s.pieces; ++i) {
    if (s.lost(i)) continue;
    const std::uint64_t position = i * kPiece;
    const double steady = captured_at(s, position + kPiece) + s.latency;
    const double stamp = clock.stamp(position, kPiece, s.arrival(i, steady));
    e.time = std::max(e.time, std::fabs(stamp - captured_at(s, position)));
    if (!first) {
      const double want = static_cast<double>(position - previous_position) / kRate;
      e.spacing = std::max(e.spacing, std::fabs((stamp - previous_stamp) - want));
    }
    first = false;
    previous_stamp = stamp;
    previous_position = position;
  }
  return e;
}

TEST(CaptureClock, EveryPieceIsTimedFromItsPositionInTheStream) {
  const std::vector<Script> scripts = {
      {.name = "steady"},
      // Arrivals late by 0 to 3 ms in a repeating pattern: the least one is the truth.
      {.name = "jitter", .arrival = [](std::size_t i, double t) { return t + 0.0005 * static_cast<double>(i % 7); }},
      // The server stalls for 500 ms, then delivers the backlog at once.
      {.name = "stall backlog",
       .arrival = [](std::size_t i, double t) {
         const double stall_end = 100.0 + 10.0 + 0.5;
         return i >= 1000 && i < 1050 ? std::max(t, stall_end) : t;
       }},
      // 100 ms the stream never delivered: a hole, or an overflow dropped in the read callback.
      {.name = "gap", .lost = [](std::size_t i) { return i >= 700 && i < 710; }},
      {.name = "overflow after a stall",
       .arrival = [](std::size_t i, double t) { return i >= 1000 && i < 1030 ? std::max(t, 110.35) : t; },
       .lost = [](std::size_t i) { return i >= 1000 && i < 1020; }},
      // A device clock 300 ppm fast against the monotonic clock: followed within a window's drift.
      {.name = "drift", .ppm = 300.0},
      // A server that hands on 50 ms at a time: the first pieces of each delivery seem 40 ms late, the
      // last is on time, and nothing moves.
      {.name = "deliveries of 50 ms",
       .arrival = [](std::size_t i, double t) { return t + static_cast<double>((5 - i % 5) % 5) * kPiece / kRate; }},
  };
  for (const bool follow_losses : {false, true}) {
    SCOPED_TRACE(follow_losses ? "following losses" : "windowed");
    for (const Script& s : scripts) {
      const Errors e = run(s, follow_losses);
      // A window closes on the first arrival after it is over: up to a piece late.
      const double drift = s.ppm * 1e-6 * (CaptureClock::kWindowSeconds + 0.02);
      EXPECT_LE(e.time, s.latency + drift + 1e-6) << s.name;
      // Backlogs, gaps and lost pieces keep the spacing of their positions exactly (to a drift step).
      EXPECT_LE(e.spacing, drift + 1e-6) << s.name;
    }
  }
}

// The stream produced nothing for a while (the speakers' sink suspended, its monitor silent): the
// pieces after it continue the positions, so every arrival comes late by the lost time. A clock that
// follows losses has its stamps follow the present again within kLateForSeconds of arrivals, not at the
// next window.
TEST(CaptureClock, AfterAStreamProducedNothingItsTimesFollowThePresentAtOnce) {
  struct Case {
    double lost;     // seconds the stream produced nothing
    double jitter;   // arrivals late by up to this, in a repeating pattern
    double at = 7.3; // seconds into the stream when it stopped (windows close every 2 s)
  };
  const Case cases[] = {{0.2, 0.0}, {0.5, 0.0}, {2.0, 0.0}, {0.2, 0.003}, {0.5, 0.003, 9.95}, {2.0, 0.003, 8.01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lost << " s lost at " << c.at << " s, jitter " << c.jitter);
    CaptureClock clock(kRate, true);
    const double origin = 100.0, latency = 0.001;
    const auto stop = static_cast<std::size_t>(c.at * 100);
    double resumed_at = 0.0;  // the first arrival after the loss
    double worst_after = 0.0, worst_during = 0.0;
    for (std::size_t i = 0; i < 2000; ++i) {
      const std::uint64_t position = i * kPiece;
      const double captured = origin + static_cast<double>(position) / kRate + (i >= stop ? c.lost : 0.0);
      const double arrival = captured + kPiece / kRate + latency + c.jitter * static_cast<double>(i % 7) / 6.0;
      const double error = std::fabs(clock.stamp(position, kPiece, arrival) - captured);
      if (i < stop) {
        worst_after = std::max(worst_after, error);
        continue;
      }
      if (i == stop) resumed_at = arrival;
      // One piece more than the run of late arrivals lasts.
      if (arrival < resumed_at + CaptureClock::kLateForSeconds + 0.011)
        worst_during = std::max(worst_during, error);
      else
        worst_after = std::max(worst_after, error);
    }
    EXPECT_LE(worst_after, latency + c.jitter + 1e-6);
    EXPECT_LE(worst_during, c.lost + latency + c.jitter + 1e-6);
  }
}

// A server that stalled for 300 ms and then catches up a piece every 2 ms sends a run of late arrivals
// for more than kLateForSeconds: the microphone's clock, which does not follow losses, keeps every stamp
// on its capture time (moving it would make the microphone realign and wait); a clock that follows
// losses may take the run for one (its stamps then off by at most the stall), and is back on the
// capture times as soon as the arrivals are on time again.
TEST(CaptureClock, AServerCatchingUpPieceByPieceMovesOnlyAClockThatFollowsLosses) {
  for (const bool follow_losses : {false, true}) {
    SCOPED_TRACE(follow_losses ? "following losses" : "windowed");
    CaptureClock clock(kRate, follow_losses);
    double worst = 0.0, worst_caught_up = 0.0;
    for (std::size_t i = 0; i < 600; ++i) {
      const std::uint64_t position = i * kPiece;
      const double captured = 100.0 + static_cast<double>(position) / kRate;
      double arrival = captured + kPiece / kRate + 0.001;
      if (i >= 300 && i < 340) arrival = std::max(arrival, 103.3 + 0.002 * static_cast<double>(i - 300));
      const double error = std::fabs(clock.stamp(position, kPiece, arrival) - captured);
      worst = std::max(worst, error);
      if (i >= 340) worst_caught_up = std::max(worst_caught_up, error);
    }
    if (follow_losses) {
      EXPECT_LE(worst, 0.3 + 1e-6);
      EXPECT_LE(worst_caught_up, 0.001 + CaptureClock::kEarlierAtOnce + 1e-6);
    } else {
      EXPECT_LE(worst, 0.001 + 1e-6);
    }
  }
}

// Two streams started at different times with different positions: the same moment gets one time on both.
TEST(CaptureClock, TwoStreamsWithDifferentOffsetsShareOneTimeline) {
  CaptureClock mic(kRate);
  CaptureClock loopback(kRate);
  const double mic_origin = 50.0;
  const double loopback_origin = 50.3137;  // started 313.7 ms later
  double worst = 0.0;
  for (std::size_t i = 0; i < 1000; ++i) {
    const std::uint64_t p = i * kPiece;
    const double t = mic_origin + static_cast<double>(p) / kRate;
    const double mic_time = mic.stamp(p, kPiece, t + kPiece / kRate + 0.001);
    // The loopback's position of the same moment t.
    const double lp = (t - loopback_origin) * kRate;
    if (lp < 0) continue;
    const auto lpos = static_cast<std::uint64_t>(lp);
    const double loop_time = loopback.stamp(lpos, kPiece, loopback_origin + static_cast<double>(lpos + kPiece) / kRate + 0.001);
    worst = std::max(worst, std::fabs((loop_time + (lp - static_cast<double>(lpos)) / kRate) - mic_time));
  }
  EXPECT_LE(worst, 1e-6);
}

TEST(CaptureClock, AResetTakesTheNextArrivalAsNewOrigin) {
  CaptureClock clock(kRate);
  EXPECT_DOUBLE_EQ(clock.stamp(0, 480, 10.01), 10.0);
  EXPECT_DOUBLE_EQ(clock.stamp(480, 480, 10.02), 10.01);
  clock.reset();
  EXPECT_DOUBLE_EQ(clock.stamp(0, 480, 20.01), 20.0);
}

TEST(CaptureClock, ABurstOfPiecesTimedFromItsEndKeepsItsSpacing) {
  // Five pieces delivered at once, the first of the stream: seen piece by piece each would seem to end
  // at the arrival, on top of one another.
  CaptureClock clock(kRate);
  const double arrival = 50.0;
  clock.observe(5 * kPiece, arrival);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_NEAR(clock.stamp(i * kPiece, kPiece, arrival), arrival - static_cast<double>((5 - i) * kPiece) / kRate, 1e-9)
        << "piece " << i;
}

}  // namespace
}  // namespace qm_win
