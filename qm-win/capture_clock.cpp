/*
 * Turns stream positions into capture times. observe learns an origin (the time of stream position
 * 0) from each delivery as arrival minus end / rate, and stamp adds position / rate to that
 * origin. All state lives in the members, and a reset makes the next delivery set the origin
 * afresh.
 */
#include "qm-win/capture_clock.hpp"

#include <algorithm>

namespace qm_win {

// The whole piece is observed before the stamp is taken. For example, at a rate of 48000, position
// 480, 480 frames and arrival 1.02 give a candidate of 1.0 on a first call, so the result is 1.0 +
// 0.01 = 1.01.
double CaptureClock::stamp(std::uint64_t position, std::size_t frames, double arrival) {
  observe(position + frames, arrival);
  return origin_ + static_cast<double>(position) / rate_;
}

void CaptureClock::observe(std::uint64_t end, double arrival) {
  const double candidate = arrival - static_cast<double>(end) / rate_;
  if (!anchored_) {
    anchored_ = true;
    origin_ = candidate;
    window_start_ = arrival;
    window_least_ = candidate;
    late_ = false;
    return;
  }
  window_least_ = std::min(window_least_, candidate);
  // An earlier candidate within 2 ms only lowers window_least_ and waits for the window to end.
  if (candidate < origin_ - kEarlierAtOnce) origin_ = candidate;

  if (!follow_losses_ || candidate - origin_ <= kLateBySeconds) {
    late_ = false;
  } else if (!late_) {
    late_ = true;
    late_since_ = arrival;
    late_least_ = candidate;
  } else {
    late_least_ = std::min(late_least_, candidate);
    if (arrival - late_since_ >= kLateForSeconds) {
      // The lost time is taken over; what came before it no longer says where the origin is.
      origin_ = late_least_;
      window_start_ = arrival;
      window_least_ = late_least_;
      late_ = false;
      return;
    }
  }

  if (arrival - window_start_ >= kWindowSeconds) {
    origin_ = window_least_;
    window_start_ = arrival;
    window_least_ = candidate;
  }
}

}  // namespace qm_win
