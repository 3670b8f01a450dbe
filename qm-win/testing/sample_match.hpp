#pragma once
// How a recording holds a reference signal: where the signal starts (one delay), and every place where
// the recording leaves it: samples inserted (the signal resumes later), dropped (it resumes earlier) or
// changed (it resumes at the same delay after other samples).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm_win::testing {

struct Departure {
  std::size_t at = 0;         // reference sample where the recording leaves the signal
  std::ptrdiff_t shift = 0;   // inserted (> 0) or dropped (< 0) samples; 0 for changed samples
  std::size_t changed = 0;    // samples that match nothing before the signal resumes
};

struct SampleMatch {
  std::optional<std::ptrdiff_t> delay;  // recording index of the reference's first sample
  std::vector<Departure> departures;
  std::size_t matched = 0;              // reference samples found in place
  bool resumed = true;                  // false when the signal was lost and not found again

  std::uint64_t inserted() const;
  std::uint64_t dropped() const;
  std::uint64_t changed() const;
  std::string describe() const;
};

// The first index in recording[from, to) where `pattern` begins, if any; samples count as equal within
// `tolerance` (0: the same float).
std::optional<std::ptrdiff_t> find_pattern(std::span<const float> pattern, std::span<const float> recording,
                                           std::ptrdiff_t from, std::ptrdiff_t to, float tolerance);

// How many of the reference's first samples the recording lacks before the signal is there in place
// (a server may lose the start of a playback or of a recording); 0 when it starts in place.
std::size_t missing_at_start(const SampleMatch& match);

// Walks the reference through the recording. A departure is resolved by finding the next 64 reference
// samples within two seconds either side of where they were due; a stretch of changed samples (silence in
// place of the signal, at the same delay) is passed over until the signal is there again.
SampleMatch match_samples(std::span<const float> reference, std::span<const float> recording, float tolerance = 0.0f);

}  // namespace qm_win::testing
