// qm-continuity: how whole a recording of the cable is against the signal that was played into the test
// microphone. scripts/continuity plays a signal into "micfeed", records "CABLE Output" and "mic", and hands
// the three raw files (float32, mono, 48 kHz) to this tool:
//   qm-continuity header                    the table's head
//   qm-continuity LABEL SENT CABLE MIC      one row, then where each of the cable's departures is
//   qm-continuity watch SECONDS             the machine's stalls (see `watch`)
// A row: each place after the signal's start where the cable's recording leaves the signal (a departure:
// samples inserted, dropped, or changed in place), the runs of digital silence inside the signal's span, how
// far the delay moved in all, and how many of the cable's departures the microphone's own recording shows at
// the same place (the server lost them before any client read the microphone: the player ran dry, or the
// test microphone's source did). "own" is what is left: the path from the microphone to the cable under test.
// "lost" at the end: the cable stopped carrying the signal sample for sample and it was not found again,
// though the recording goes on (the counts end there; the list says how alike the cable still is).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qm-win/testing/sample_match.hpp"

namespace {

using qm_win::testing::Departure;
using qm_win::testing::SampleMatch;

constexpr double kRate = 48000.0;
// A departure of the cable counts as the microphone's when the microphone's recording departs within this
// many reference samples of it (a PipeWire period and a little more).
constexpr std::size_t kSamePlace = 1200;
// Runs of exact zeros this long or longer are gaps; white noise practically never holds two zeros in a row.
constexpr std::size_t kGapMin = 2;

std::vector<float> read_raw(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<float> x(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  return x;
}

struct Figures {
  bool found = false;
  bool whole_length = true;  // the recording lasted to the signal's end
  // Where the signal was lost and not found again sample for sample (reference sample), though the
  // recording goes on: the cable then carries something else, or the signal altered (resampled).
  std::optional<std::size_t> lost_at;
  std::optional<double> lag_at_end;  // then: the signal's place near its end against the delay before, by correlation
  double likeness_at_end = 0.0;      // and how alike it is there (normalised correlation, 1 = the same)
  std::size_t missing_at_start = 0;
  std::vector<Departure> departures;  // after the start
  std::size_t inserted_places = 0, dropped_places = 0, changed_places = 0;
  std::uint64_t inserted = 0, dropped = 0, changed = 0;
  std::size_t gaps = 0;
  std::size_t longest_gap = 0;
  std::ptrdiff_t moved = 0;  // inserted minus dropped
};

// The lag (within ±reach samples of `delay`) at which the recording looks most like the signal's 4800 samples
// from `at`, and the normalised correlation there.
std::pair<std::ptrdiff_t, double> best_lag(const std::vector<float>& sent, const std::vector<float>& recording,
                                           std::size_t at, std::ptrdiff_t delay, std::ptrdiff_t reach) {
  constexpr std::size_t kWindow = 4800;
  std::pair<std::ptrdiff_t, double> best{0, 0.0};
  if (at + kWindow > sent.size()) return best;
  double e = 0.0;
  for (std::size_t j = 0; j < kWindow; ++j) e += double(sent[at + j]) * sent[at + j];
  for (std::ptrdiff_t lag = -reach; lag <= reach; ++lag) {
    const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(at) + delay + lag;
    if (from < 0 || from + static_cast<std::ptrdiff_t>(kWindow) > static_cast<std::ptrdiff_t>(recording.size())) continue;
    double dot = 0.0, r = 0.0;
    for (std::size_t j = 0; j < kWindow; ++j) {
      const double v = recording[static_cast<std::size_t>(from) + j];
      dot += sent[at + j] * v;
      r += v * v;
    }
    const double c = dot / std::sqrt(e * r + 1e-30);
    if (c > best.second) best = {lag, c};
  }
  return best;
}

Figures figures(const std::vector<float>& sent, const std::vector<float>& recording) {
  Figures f;
  const SampleMatch m = qm_win::testing::match_samples(sent, recording);
  if (!m.delay) return f;
  f.found = true;
  f.whole_length = m.resumed;
  f.missing_at_start = qm_win::testing::missing_at_start(m);
  std::ptrdiff_t delay = *m.delay;
  for (const Departure& d : m.departures) {
    delay += d.shift;
    if (d.at == 0 && d.shift == 0) continue;  // the start, not a disturbance after it
    f.departures.push_back(d);
    if (d.shift > 0) {
      ++f.inserted_places;
      f.inserted += static_cast<std::uint64_t>(d.shift);
    } else if (d.shift < 0) {
      ++f.dropped_places;
      f.dropped += static_cast<std::uint64_t>(-d.shift);
    } else {
      ++f.changed_places;
    }
    f.moved += d.shift;
  }
  f.changed = m.changed() - f.missing_at_start;
  if (!m.resumed && !f.departures.empty() &&
      delay + static_cast<std::ptrdiff_t>(sent.size()) <= static_cast<std::ptrdiff_t>(recording.size())) {
    f.whole_length = true;
    f.lost_at = f.departures.back().at;
    const auto [lag, likeness] = best_lag(sent, recording, sent.size() - 9600, delay, 4800);
    if (likeness > 0.0) f.lag_at_end = static_cast<double>(lag);
    f.likeness_at_end = likeness;
  }
  // Digital silence inside the signal's span on the recording: from its first sample in place to where its
  // last one is due.
  const auto begin = std::clamp<std::ptrdiff_t>(*m.delay + static_cast<std::ptrdiff_t>(f.missing_at_start), 0,
                                                static_cast<std::ptrdiff_t>(recording.size()));
  const auto end = std::clamp<std::ptrdiff_t>(delay + static_cast<std::ptrdiff_t>(sent.size()), begin,
                                              static_cast<std::ptrdiff_t>(recording.size()));
  std::size_t run = 0;
  for (std::ptrdiff_t i = begin; i <= end; ++i) {
    if (i < end && recording[static_cast<std::size_t>(i)] == 0.0f) {
      ++run;
      continue;
    }
    if (run >= kGapMin) {
      ++f.gaps;
      f.longest_gap = std::max(f.longest_gap, run);
    }
    run = 0;
  }
  return f;
}

// The cable's departures that the microphone's recording shows too.
std::size_t shared(const Figures& cable, const Figures& mic) {
  std::size_t n = 0;
  for (const Departure& c : cable.departures) {
    const bool also = std::any_of(mic.departures.begin(), mic.departures.end(), [&](const Departure& m) {
      return (c.at > m.at ? c.at - m.at : m.at - c.at) <= kSamePlace;
    });
    n += also;
  }
  return n;
}

double ms(double samples) { return samples * 1000.0 / kRate; }

void header() {
  std::printf("%-14s %6s %6s %6s %12s %12s %10s %5s %8s %8s %7s %5s %5s\n", "round", "depart", "own", "in-mic",
              "inserted", "dropped", "changed", "gaps", "longest", "moved", "mic-dep", "late", "end");
  std::printf("%-14s %6s %6s %6s %12s %12s %10s %5s %8s %8s %7s %5s %5s\n", "", "", "", "", "places/ms", "places/ms",
              "ms", "", "gap ms", "ms", "", "ms", "");
}

// The cable's departures, one line each (the first 10).
void list(const Figures& cable) {
  for (std::size_t i = 0; i < cable.departures.size() && i < 10; ++i) {
    const Departure& d = cable.departures[i];
    std::printf("%15s at %7.3f s: %s %.1f ms", "", static_cast<double>(d.at) / kRate,
                d.shift > 0 ? "inserted" : d.shift < 0 ? "dropped" : "changed",
                ms(static_cast<double>(d.shift != 0 ? std::abs(d.shift) : static_cast<std::ptrdiff_t>(d.changed))));
    // A drop passes over the dropped samples: only the rest were changed.
    const std::size_t changed = d.shift < 0 ? d.changed - std::min(d.changed, static_cast<std::size_t>(-d.shift)) : d.changed;
    if (d.shift != 0 && changed) std::printf(" after %.1f ms changed", ms(static_cast<double>(changed)));
    std::printf("\n");
  }
  if (cable.lost_at) {
    std::printf("%15s from %.3f s on the cable no longer carries the signal sample for sample", "",
                static_cast<double>(*cable.lost_at) / kRate);
    if (cable.lag_at_end)
      std::printf("; near its end it is %.2f alike at %+.1f ms from the delay before", cable.likeness_at_end,
                  ms(*cable.lag_at_end));
    std::printf("\n");
  }
}

// For SECONDS, sleeps 1 ms at a time and prints each wake-up that came kLateMs or more after it was due:
// the time this thread was held up, from the watch's start. At a real-time priority above the sound
// server's, what it sees is the machine stopping, not the other programs' load.
int watch(double seconds) {
  constexpr double kLateMs = 15.0;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last = start;
  while (std::chrono::duration<double>(last - start).count() < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto now = Clock::now();
    const double late = std::chrono::duration<double, std::milli>(now - last).count() - 1.0;
    if (late >= kLateMs) {
      std::printf("%.3f %.1f\n", std::chrono::duration<double>(last - start).count(), late);
      std::fflush(stdout);
    }
    last = now;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "header") {
    header();
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "watch") return watch(std::atof(argv[2]));
  if (argc != 5) {
    std::fprintf(stderr, "usage: qm-continuity header | qm-continuity LABEL SENT CABLE MIC | qm-continuity watch SECONDS\n");
    return 2;
  }
  const auto sent = read_raw(argv[2]);
  const auto cable = read_raw(argv[3]);
  const auto mic = read_raw(argv[4]);
  if (sent.size() < 48000) {
    std::fprintf(stderr, "qm-continuity: %s holds less than a second\n", argv[2]);
    return 1;
  }
  const Figures c = figures(sent, cable);
  const Figures m = figures(sent, mic);
  if (!c.found) {
    std::printf("%-14s the signal's first two seconds are not on the cable\n", argv[1]);
    return 0;
  }
  const std::size_t in_mic = m.found ? shared(c, m) : 0;
  char inserted[32], dropped[32];
  std::snprintf(inserted, sizeof inserted, "%zu/%.1f", c.inserted_places, ms(static_cast<double>(c.inserted)));
  std::snprintf(dropped, sizeof dropped, "%zu/%.1f", c.dropped_places, ms(static_cast<double>(c.dropped)));
  std::printf("%-14s %6zu %6zu %6zu %12s %12s %10.1f %5zu %8.1f %+8.1f %7s %5.0f %5s\n", argv[1], c.departures.size(),
              c.departures.size() - in_mic, in_mic, inserted, dropped, ms(static_cast<double>(c.changed)), c.gaps,
              ms(static_cast<double>(c.longest_gap)), ms(static_cast<double>(c.moved)),
              m.found ? std::to_string(m.departures.size()).c_str() : "-",
              ms(static_cast<double>(c.missing_at_start)), c.lost_at ? "lost" : c.whole_length ? "ok" : "short");
  list(c);
  return 0;
}
