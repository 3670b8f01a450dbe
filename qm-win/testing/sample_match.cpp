/*
 * Matches a recording against its reference within a float tolerance and lists where it leaves one
 * steady delay. match_samples takes the delay from the first 64-sample block of the reference's
 * first 96000 samples found anywhere in the recording, then walks the reference. At each sample
 * out of place it scans forward for a block, first at the same delay and then within 96000 samples
 * either way, and stores a Departure with its place, shift and changed count. The totals, describe
 * and missing_at_start read those departures back.
 */
#include "qm-win/testing/sample_match.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qm_win::testing {
namespace {

// Samples equal within `tolerance` (0: the same float).
bool same(float a, float b, float tolerance) { return std::fabs(a - b) <= tolerance; }

// The reference samples a drop passed over are the dropped ones, not changed ones.
std::size_t changed_in(const Departure& d) {
  // A drop's scan passes the dropped samples before the block is found again: changed 10 with
  // shift -4 leaves 6 samples that were changed.
  return d.shift < 0 ? d.changed - std::min(d.changed, static_cast<std::size_t>(-d.shift)) : d.changed;
}

// The sum of `part` over the departures.
template <class Part>
std::uint64_t total(const std::vector<Departure>& departures, Part part) {
  std::uint64_t n = 0;
  for (const Departure& d : departures) n += part(d);
  return n;
}

}  // namespace

std::uint64_t SampleMatch::inserted() const {
  return total(departures, [](const Departure& d) { return d.shift > 0 ? static_cast<std::uint64_t>(d.shift) : 0; });
}

std::uint64_t SampleMatch::dropped() const {
  return total(departures, [](const Departure& d) { return d.shift < 0 ? static_cast<std::uint64_t>(-d.shift) : 0; });
}

std::uint64_t SampleMatch::changed() const { return total(departures, changed_in); }

std::string SampleMatch::describe() const {
  if (!delay) return "the signal's first two seconds are not in the recording";
  std::string text = fmt::format("delay {} samples, {} samples in place, {} departures", *delay, matched,
                                 departures.size());
  // At most 40 departures are listed, each placed in seconds at 48000 samples a second.
  for (std::size_t i = 0; i < departures.size() && i < 40; ++i) {
    const Departure& d = departures[i];
    text += fmt::format("\n  at {:.3f} s (sample {}): {} {}", d.at / 48000.0, d.at,
                        d.shift > 0 ? "inserted" : d.shift < 0 ? "dropped" : "changed",
                        d.shift != 0 ? std::abs(d.shift) : static_cast<std::ptrdiff_t>(d.changed));
    if (d.shift != 0 && changed_in(d)) text += fmt::format(" after {} changed samples", changed_in(d));
  }
  if (!resumed) text += "\n  the signal was lost and not found again";
  return text;
}

std::optional<std::ptrdiff_t> find_pattern(std::span<const float> pattern, std::span<const float> recording,
                                           std::ptrdiff_t from, std::ptrdiff_t to, float tolerance) {
  from = std::max<std::ptrdiff_t>(from, 0);
  // `to` is exclusive and is clamped so that the whole pattern fits in the recording.
  to = std::min<std::ptrdiff_t>(to, static_cast<std::ptrdiff_t>(recording.size()) -
                                        static_cast<std::ptrdiff_t>(pattern.size()) + 1);
  for (std::ptrdiff_t i = from; i < to; ++i) {
    if (!same(recording[i], pattern[0], tolerance)) continue;
    std::size_t k = 1;
    while (k < pattern.size() && same(recording[i + k], pattern[k], tolerance)) ++k;
    if (k == pattern.size()) return i;
  }
  return std::nullopt;
}

std::size_t missing_at_start(const SampleMatch& match) {
  // Only the departure added for a missing start, or one that begins at the first sample, stands
  // at 0 with no shift.
  if (match.departures.empty() || match.departures[0].at != 0 || match.departures[0].shift != 0) return 0;
  return match.departures[0].changed;
}

SampleMatch match_samples(std::span<const float> reference, std::span<const float> recording, float tolerance) {
  constexpr std::size_t kPattern = 64;
  constexpr std::ptrdiff_t kReach = 96000;
  SampleMatch result;
  if (reference.size() < kPattern) return result;
  // The signal's start; when its first samples are missing, the first of its next two seconds that is there.
  std::size_t i = 0;
  for (; i + kPattern <= std::min<std::size_t>(reference.size(), 96000) && !result.delay; i += kPattern) {
    if (auto at = find_pattern(reference.subspan(i, kPattern), recording, 0,
                               static_cast<std::ptrdiff_t>(recording.size()), tolerance))
      result.delay = *at - static_cast<std::ptrdiff_t>(i);
  }
  if (!result.delay) return result;
  // The loop has already stepped past the block it found; this brings i back to that block's
  // start.
  i -= kPattern;
  // The reference samples before that block count as changed at the start.
  if (i > 0) result.departures.push_back({0, 0, i});
  std::ptrdiff_t delay = *result.delay;
  const auto in_place = [&](std::size_t at) {
    const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(at) + delay;
    return r >= 0 && r < static_cast<std::ptrdiff_t>(recording.size()) && same(recording[r], reference[at], tolerance);
  };
  while (i < reference.size()) {
    if (static_cast<std::ptrdiff_t>(i) + delay >= static_cast<std::ptrdiff_t>(recording.size())) {
      result.resumed = false;  // the recording ended early
      break;
    }
    if (in_place(i)) {
      ++result.matched;
      ++i;
      continue;
    }
    Departure departure{i, 0, 0};
    std::optional<std::ptrdiff_t> found;
    // changed counts the reference samples passed before a block is found again, up to 96000 of
    // them.
    for (std::size_t p = i; p + kPattern <= reference.size() && departure.changed <= 96000; ++p, ++departure.changed) {
      const std::ptrdiff_t due = static_cast<std::ptrdiff_t>(p) + delay;
      // The same delay first: changed samples are the cheap case.
      found = find_pattern(reference.subspan(p, kPattern), recording, due, due + 1, tolerance);
      if (!found) found = find_pattern(reference.subspan(p, kPattern), recording, due - kReach, due + kReach, tolerance);
      if (found) {
        // Positive when the recording holds extra samples: 3 inserted ahead of p put the block at
        // due + 3.
        departure.shift = *found - due;
        delay += departure.shift;
        // The walk goes on from p, whose first sample now matches under the new delay.
        i = p;
        break;
      }
    }
    result.departures.push_back(departure);
    if (!found) {
      result.resumed = false;
      break;
    }
  }
  return result;
}

}  // namespace qm_win::testing
