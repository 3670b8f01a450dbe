/*
 * Checks a recorded take against the played signal by exact float equality. The first delay is
 * where the signal's first 32 samples appear in the take, and the walk then compares sample by
 * sample under the current delay. At a mismatch it looks for the key again 32 samples on, trying
 * the delays nearest the current one first, and counts the skipped samples as mismatched.
 */
#include "qm-win/testing/continuity.hpp"

#include <algorithm>

namespace qm_win::testing {
namespace {

constexpr std::size_t kKey = 32;             // samples that identify a place in the signal
constexpr std::int64_t kSearch = 48000;      // how far the delay is looked for after a break, either way

bool matches(std::span<const float> signal, std::span<const float> take, std::size_t at, std::int64_t delay) {
  const std::int64_t start = static_cast<std::int64_t>(at) + delay;
  // False when the key would run off either span or start before the take.
  if (start < 0 || at + kKey > signal.size() || static_cast<std::size_t>(start) + kKey > take.size()) return false;
  return std::equal(signal.begin() + static_cast<std::ptrdiff_t>(at), signal.begin() + static_cast<std::ptrdiff_t>(at + kKey),
                    take.begin() + start);
}

}  // namespace

Continuity compare_take(std::span<const float> signal, std::span<const float> take) {
  Continuity c;
  if (signal.size() < kKey) return c;
  for (std::size_t d = 0; d + kKey <= take.size(); ++d) {
    if (matches(signal, take, 0, static_cast<std::int64_t>(d))) {
      c.found = true;
      c.delay = d;
      break;
    }
  }
  if (!c.found) return c;
  auto delay = static_cast<std::int64_t>(c.delay);
  std::size_t i = 0;
  while (i < signal.size()) {
    const std::int64_t j = static_cast<std::int64_t>(i) + delay;
    if (j >= static_cast<std::int64_t>(take.size())) break;
    ++c.compared;
    if (take[static_cast<std::size_t>(j)] == signal[i]) {
      ++i;
      continue;
    }
    ++c.mismatched;
    // Find the delay again a little later, nearest first.
    const std::size_t resume = std::min(signal.size(), i + kKey);
    bool found = false;
    // Step 0 keeps the delay, so a short run of changed samples costs no jump; e.g. delay 100, a
    // mismatch at 1000 and the key found again at delay 103 give the jump {1000, +3} and 3
    // inserted.
    for (std::int64_t step = 0; step <= kSearch && !found; ++step) {
      for (const std::int64_t d : {delay + step, delay - step}) {
        if (matches(signal, take, resume, d)) {
          if (d != delay) {
            c.jumps.push_back({i, d - delay});
            (d > delay ? c.inserted : c.dropped) += static_cast<std::uint64_t>(d > delay ? d - delay : delay - d);
          }
          delay = d;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      if (resume + kKey > signal.size()) break;  // the end of the take: nothing more to compare
      c.lost_track = i;
      break;
    }
    c.mismatched += resume - i - 1;
    c.compared += resume - i - 1;
    i = resume;
  }
  return c;
}

}  // namespace qm_win::testing
