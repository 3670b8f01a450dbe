#pragma once
// How a recorded take compares with the signal that was played: the take must be the signal after one
// constant delay, sample for sample. Where it is not, the delay is found again just after, and each
// change of delay is counted as samples inserted (the delay grew) or dropped (it shrank).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm_win::testing {

struct DelayJump {
  std::size_t at = 0;      // signal sample where the take stopped matching
  std::int64_t by = 0;     // the delay's change there: > 0 inserted, < 0 dropped
};

struct Continuity {
  bool found = false;           // the signal's start was found in the take
  std::size_t delay = 0;        // the first delay, in samples
  std::size_t compared = 0;     // signal samples the take covers
  std::size_t mismatched = 0;   // of those, the ones that differ from the take under the delay of the time
  std::vector<DelayJump> jumps; // where the delay changed
  std::uint64_t inserted = 0;
  std::uint64_t dropped = 0;
  std::size_t lost_track = 0;   // signal samples after which no delay explained the take (0: none)
};

Continuity compare_take(std::span<const float> signal, std::span<const float> take);

}  // namespace qm_win::testing
