#pragma once
// How long the sound server leaves a plain recording without audio: a second recording of a source, each
// 10 ms piece timed as it arrives. A stall of the server (or of the whole machine) holds back every
// client's audio alike, the program's as much as this one's; the program can only be judged for what it
// adds to that.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm_app::testing {

class ServerGaps {
 public:
  using Clock = std::chrono::steady_clock;

  // Records `source` of the server that PULSE_SERVER names until destroyed (the reader is stopped and
  // joined then). Without a server it sees nothing, and says the server never kept it waiting.
  explicit ServerGaps(const std::string& source);

  // The longest wait for a piece, of those that arrived in [from, to], since the piece before it (in ms).
  double longest_ms(Clock::time_point from, Clock::time_point to) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::jthread reader_;
};

}  // namespace qm_app::testing
