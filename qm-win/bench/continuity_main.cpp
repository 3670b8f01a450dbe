// qm-continuity: how whole a recording of the cable is against the signal that was played into the test
// microphone. scripts/continuity plays a signal into "micfeed", records "CABLE Output" and "mic", and hands
// the three raw files (float32, mono, 48 kHz) to this tool:
//   qm-continuity header
//   qm-continuity LABEL SENT CABLE MIC
// It prints one row of figures: each place where the cable's recording leaves the signal after the signal's
// start (a departure: samples inserted, dropped, or changed in place), the runs of digital silence inside the
// signal's span, how far the delay moved in all, and how many of the cable's departures the microphone's own
// recording shows at the same place (the server lost them before any client read the microphone: the player
// ran dry, or the test microphone's source did). "own" is what is left: the path from the microphone to the
// cable under test.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qm-win/testing/sample_match.hpp"

namespace {

using qm_win::testing::Departure;
using qm_win::testing::SampleMatch;

constexpr double kRate = 48000.0;
// A departure of the cable counts as the microphone's when the microphone's recording departs within this
// many reference samples of it (a PipeWire period and a little more).
constexpr std::size_t kSamePlace = 1200;
// Runs of exact zeros this long or longer are gaps; seeded noise practically never holds two zeros in a row.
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
  std::size_t missing_at_start = 0;
  std::vector<Departure> departures;  // after the start
  std::size_t inserted_places = 0, dropped_places = 0, changed_places = 0;
  std::uint64_t inserted = 0, dropped = 0, changed = 0;
  std::size_t gaps = 0;
  std::size_t longest_gap = 0;
  std::ptrdiff_t moved = 0;  // inserted minus dropped
};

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "header") {
    header();
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: qm-continuity header | qm-continuity LABEL SENT CABLE MIC\n");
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
              ms(static_cast<double>(c.missing_at_start)), c.whole_length ? "ok" : "short");
  return 0;
}
