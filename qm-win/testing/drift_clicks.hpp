#pragma once
// A microphone on a clock of its own, for the live tests: a writer feeds a pipe source
// (module-pipe-source) a given number of parts per million faster or slower than the system clock, which
// the cable's null sink runs on, pacing itself off that clock. After a lead of silence (the call settles)
// it writes a click every quarter second; the clicks' places in the cable's recording give the delay from
// the writer to the cable all along the take.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qm_win::testing {

struct DriftClicks {
  static constexpr std::size_t kRate = 48000;
  static constexpr std::size_t kBlock = 480;          // written at a time, as a device's period
  static constexpr std::size_t kClickEvery = 12000;
  static constexpr std::size_t kLead = 5 * kRate;     // silence before the first click
  static constexpr std::size_t kTail = kRate;         // and after the last
  double ppm = 0.0;
  std::size_t seconds = 60;  // of clicks
  std::size_t total() const { return kLead + seconds * kRate + kTail; }
};

// The arguments that load the pipe source "driftmic" reading `fifo`, for `pactl load-module`.
std::string drift_source_arguments(const std::string& fifo);

// Writes the take into `fifo` at its rate, from a thread of its own at a real-time priority above the
// sound server's where the machine allows it (as a device's would be), and returns the number of clicks
// written. `near_end` runs once, half a second before the end, while the microphone still delivers.
std::size_t write_drifting_clicks(const std::string& fifo, const DriftClicks& take, const std::function<void()>& near_end);

// Where the clicks came out in `got` (the cable's recording), against where they were written.
struct ClickDelays {
  std::vector<double> delays;  // of the clicks found, in samples of the cable's clock
  std::size_t missing = 0;     // clicks not found within 50 ms of where the delay before put them
  double start = 0.0;          // the delay at the start: the mean of the first four
  double worst = 0.0;          // the furthest any delay stood from it
  std::string describe(double ppm) const;
};
ClickDelays click_delays(std::span<const float> got, std::size_t clicks, const DriftClicks& take);

}  // namespace qm_win::testing
