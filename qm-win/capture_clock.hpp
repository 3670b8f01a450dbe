#pragma once
// The time of each piece of a capture stream, from the position of its first frame in the stream.
//
// A frame at position p was captured at origin + p / rate. The origin is learnt from arrivals: a piece
// that ends at position e and arrives at time a says origin <= a - e / rate (it cannot arrive before it
// was captured), so the origin is the least such value. Late arrivals (a backlog delivered after a
// stall) therefore never move it: a backlog keeps its spacing. Once per window of arrivals the origin
// takes the window's least value, which follows a drift between the device's clock and the monotonic
// clock. Audio the stream never produced (a suspended device, a monitor whose sink stopped) shows as
// every arrival coming late by the lost time. A clock that follows losses (the speakers' loopback, whose
// times must never lag the microphone's, for the microphone waits for them) then moves its origin later by
// the least of those arrivals once that has held for a short while, so its times follow the present
// again. The microphone's clock leaves it to the window: a server that stalls and then catches up piece
// by piece also sends a run of late arrivals, and each move of the microphone's times costs the call
// audio.
// Every stream of the process stamps on the same monotonic clock, so the microphone and the speakers'
// loopback share one timeline.
#include <cstddef>
#include <cstdint>

namespace qm_win {

class CaptureClock {
 public:
  // Seconds of arrivals between two adoptions of the window's least origin.
  static constexpr double kWindowSeconds = 2.0;
  // An arrival that puts the origin this much earlier is taken over at once.
  static constexpr double kEarlierAtOnce = 0.002;
  // With losses followed: arrivals later than the origin says by more than this, one after another for
  // at least kLateForSeconds of arrivals, mean the stream lost that much: the origin takes their least
  // value. A backlog is no such run: it arrives at once, and its last piece is on time.
  static constexpr double kLateBySeconds = 0.03;
  static constexpr double kLateForSeconds = 0.05;

  explicit CaptureClock(double rate, bool follow_losses = false) : rate_(rate), follow_losses_(follow_losses) {}

  // The time of the first frame of a piece of `frames` frames starting at stream position `position`
  // that arrived at `arrival` (seconds on the monotonic clock).
  double stamp(std::uint64_t position, std::size_t frames, double arrival);
  // Learns from a delivery that stream positions up to `end` had arrived by `arrival`, before its pieces
  // are stamped: the pieces of a burst then keep their spacing and end at the arrival.
  void observe(std::uint64_t end, double arrival);
  // Forgets the origin (the stream was stopped).
  void reset() { anchored_ = false; }

 private:
  double rate_;
  bool follow_losses_;
  bool anchored_ = false;
  double origin_ = 0.0;
  double window_start_ = 0.0;
  double window_least_ = 0.0;
  // The run of late arrivals under way, if any: when it began and its least origin.
  bool late_ = false;
  double late_since_ = 0.0;
  double late_least_ = 0.0;
};

}  // namespace qm_win
