/*
 * Drives a drifting test microphone and measures what came through. The writer thread fills the
 * FIFO block by block on a schedule stretched by the take's ppm and returns the clicks it wrote.
 * click_delays then looks for each of those clicks near where the delay of the last click found
 * puts it.
 */
#include "qm-win/testing/drift_clicks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace qm_win::testing {

std::string drift_source_arguments(const std::string& fifo) {
  return "module-pipe-source source_name=driftmic file=" + fifo +
         " format=float32le rate=48000 channels=1 source_properties=device.description=Drift";
}

std::size_t write_drifting_clicks(const std::string& fifo, const DriftClicks& take, const std::function<void()>& near_end) {
  std::size_t clicks = 0;
  std::thread writer([&] {
    sched_param param{};
    param.sched_priority = 6;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    // Opening a FIFO for writing waits for a reader; when the open fails, no clicks are written
    // and 0 is returned.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::size_t total = take.total();
    const std::size_t end_of_clicks = total - DriftClicks::kTail;
    const std::size_t near = total - DriftClicks::kRate / 2;
    std::vector<float> block(DriftClicks::kBlock);
    const auto begin = std::chrono::steady_clock::now();
    // A positive ppm shortens each block's time: at +100 ppm a 10 ms block is paced at about 9.999
    // ms, so the writer runs ahead of the system clock.
    const double block_seconds =
        static_cast<double>(DriftClicks::kBlock) / (static_cast<double>(DriftClicks::kRate) * (1.0 + take.ppm * 1e-6));
    for (std::size_t at = 0, k = 0; at < total; at += DriftClicks::kBlock, ++k) {
      for (std::size_t i = 0; i < DriftClicks::kBlock; ++i) {
        const std::size_t n = at + i;
        const bool click = n >= DriftClicks::kLead && n < end_of_clicks && (n - DriftClicks::kLead) % DriftClicks::kClickEvery == 0;
        block[i] = click ? 0.5f : 0.0f;
        clicks += click;
      }
      // Each block waits for its own deadline from `begin`, so one late wake does not push the
      // later blocks back.
      std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(k) * block_seconds)));
      if (::write(fd, block.data(), block.size() * sizeof(float)) < 0) break;
      // All the lengths are multiples of kBlock, so this holds only for the block that starts 480
      // samples before `near`.
      if (at + DriftClicks::kBlock >= near && at < near) near_end();
    }
    ::close(fd);
  });
  writer.join();
  return clicks;
}

ClickDelays click_delays(std::span<const float> got, std::size_t clicks, const DriftClicks& take) {
  ClickDelays out;
  const auto size = static_cast<std::ptrdiff_t>(got.size());
  for (std::size_t i = 0; i < clicks; ++i) {
    // Where the click was written, in samples of the cable's clock.
    const double written = static_cast<double>(DriftClicks::kLead + i * DriftClicks::kClickEvery) / (1.0 + take.ppm * 1e-6);
    // The first click anywhere; each later one within 50 ms of where the last delay puts it.
    const bool first = out.delays.empty();
    // 2400 samples either side is 50 ms at 48 kHz; a missing click leaves the last delay in place
    // for the next window.
    const auto from = static_cast<std::ptrdiff_t>(first ? 0.0 : written + out.delays.back() - 2400.0);
    const auto to = first ? size : static_cast<std::ptrdiff_t>(written + out.delays.back() + 2400.0);
    std::ptrdiff_t peak = -1;
    for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, from); j < std::min(to, size); ++j) {
      const float x = std::fabs(got[static_cast<std::size_t>(j)]);
      if (x >= 0.2f && (peak < 0 || x > std::fabs(got[static_cast<std::size_t>(peak)]))) peak = j;
      // For the first click the search ends 64 samples past the peak, so it takes the earliest
      // click rather than the loudest sample in the recording.
      if (first && peak >= 0 && j > peak + 64) break;
    }
    if (peak < 0) {
      ++out.missing;
      continue;
    }
    out.delays.push_back(static_cast<double>(peak) - written);
  }
  if (out.delays.size() >= 4) {
    out.start = (out.delays[0] + out.delays[1] + out.delays[2] + out.delays[3]) / 4.0;
    for (const double d : out.delays) out.worst = std::max(out.worst, std::fabs(d - out.start));
  }
  return out;
}

std::string ClickDelays::describe(double ppm) const {
  char text[200];
  std::snprintf(text, sizeof text, "%+.0f ppm: delay at the start %.1f ms, at the end %+.2f ms from it, furthest %.2f ms; %zu clicks missing",
                ppm, start / 48.0, delays.empty() ? 0.0 : (delays.back() - start) / 48.0, worst / 48.0, missing);
  return text;
}

}  // namespace qm_win::testing
