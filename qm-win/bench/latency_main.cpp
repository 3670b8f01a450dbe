// qm-latency: microphone-to-cable latency of a live session on a sound server.
// Run it through scripts/with-pulseaudio, which starts a private server with the test devices:
//   scripts/with-pulseaudio build/qm-win/qm-latency [seconds] [quality...]
// For each quality (default: off standard low-power) it starts a session from "mic" to "cable_in" and
// plays a signal into "micfeed" for the given time (default 60 s): clicks every 250 ms for "off", a
// recording of speech for the engines (which remove clicks as noise). It records "mic" and "cable_out"
// with their capture timestamps (one clock), places both on one sample grid, and finds the delay by
// cross-correlation in every 5-second window. It prints the delays, the output queue while running,
// underruns and dropped audio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "qm-core/engine.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-core/wav/wav_io.hpp"
#include "qm-win/pulse_backend.hpp"
#include "qm-win/session.hpp"
#include "tools/enhance.hpp"

namespace {

using namespace qm_win;

constexpr std::size_t kPeriod = 12000;  // 250 ms

struct Recording {
  ChunkChannel channel = capture_channel(1'000'000);
  std::optional<CaptureStream> stream;
  std::vector<float> samples;
  std::vector<double> sample_time;  // the capture time of each sample

  bool open(const char* endpoint) {
    auto opened = open_capture(endpoint, CaptureOptions{}, std::move(channel.sender));
    if (!opened) {
      std::fprintf(stderr, "cannot record %s: %s\n", endpoint, opened.error().text().c_str());
      return false;
    }
    stream.emplace(*std::move(opened));
    return true;
  }
  void finish() {
    if (stream) stream->stop_and_join();
    stream.reset();
    while (auto chunk = channel.receiver.receive()) {
      for (std::size_t i = 0; i < chunk->samples.size(); ++i) {
        samples.push_back(chunk->samples[i]);
        sample_time.push_back(chunk->time + static_cast<double>(i) / 48000.0);
      }
    }
  }
  // The samples on a grid of 48 kHz ticks from `origin` (seconds); silence where nothing was captured.
  std::vector<float> on_grid(double origin, std::size_t length) const {
    std::vector<float> grid(length, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double at = std::round((sample_time[i] - origin) * 48000.0);
      if (at >= 0 && at < static_cast<double>(length)) grid[static_cast<std::size_t>(at)] = samples[i];
    }
    return grid;
  }
};

std::vector<float> clicks(std::size_t count) {
  std::vector<float> x(48000 + count * kPeriod, 0.0f);  // a second of silence while the sources start
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t i = 0; i < 96; ++i)
      x[48000 + k * kPeriod + i] = 0.6f * std::exp(-static_cast<float>(i) / 16.0f) * (i % 2 ? -1.0f : 1.0f);
  }
  return x;
}

// The delay of `later` behind `earlier` in samples, 0 to 400 ms, by cross-correlation of 1 ms energy
// envelopes refined sample by sample; none when the window holds no signal.
std::optional<double> delay_samples(const float* earlier, const float* later, std::size_t n) {
  constexpr std::size_t kBlock = 48;
  constexpr std::size_t kMaxLag = 400;  // blocks
  const std::size_t blocks = n / kBlock;
  if (blocks <= kMaxLag * 2) return std::nullopt;
  std::vector<double> a(blocks), b(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      a[k] += double(earlier[k * kBlock + i]) * earlier[k * kBlock + i];
      b[k] += double(later[k * kBlock + i]) * later[k * kBlock + i];
    }
  }
  double best = 0;
  std::size_t coarse = 0;
  for (std::size_t lag = 0; lag < kMaxLag; ++lag) {
    double sum = 0;
    for (std::size_t k = 0; k + lag < blocks; ++k) sum += a[k] * b[k + lag];
    if (sum > best) best = sum, coarse = lag;
  }
  if (best <= 0) return std::nullopt;
  double fine_best = -1e300;
  std::ptrdiff_t fine = static_cast<std::ptrdiff_t>(coarse * kBlock);
  const std::size_t span = n - (kMaxLag + 2) * kBlock;
  for (std::ptrdiff_t lag = std::max<std::ptrdiff_t>(0, fine - 96); lag <= fine + 96; ++lag) {
    double sum = 0;
    for (std::size_t i = 0; i < span; ++i) sum += double(earlier[i]) * later[i + static_cast<std::size_t>(lag)];
    if (sum > fine_best) fine_best = sum, fine = lag;
  }
  return static_cast<double>(fine);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int measure(const std::string& quality, double seconds) {
  auto kind = qm_core::parse_engine_kind(quality);
  if (!kind) {
    std::fprintf(stderr, "%s\n", kind.error().c_str());
    return 1;
  }
  SessionConfig config;
  config.outputs = {"cable_in"};
  config.input = "mic";
  config.kind = *kind;
  config.models_dir = qm_engine::models_dir();
  auto session = Session::start(config);
  if (!session) {
    std::fprintf(stderr, "%s: %s\n", quality.c_str(), session.error().c_str());
    return 1;
  }
  Recording mic;
  Recording cable;
  if (!mic.open("mic") || !cable.open("cable_out")) return 1;

  auto queue = std::make_shared<RenderQueue>();
  auto player = open_output("micfeed", 48000, 40, queue);
  if (!player) {
    std::fprintf(stderr, "cannot play into micfeed: %s\n", player.error().text().c_str());
    return 1;
  }
  std::vector<float> signal;
  if (*kind == qm_core::EngineKind::Off) {
    signal = clicks(static_cast<std::size_t>(seconds * 4));
  } else {
    auto speech = qm_wav::read_audio(std::string(QM_SHARED_DIR) + "/audio/p232_013_noisy.wav");
    if (!speech) {
      std::fprintf(stderr, "%s\n", speech.error().c_str());
      return 1;
    }
    const auto at_rate = qm_tools::to_session_rate(*speech).samples;
    signal.assign(48000, 0.0f);
    while (signal.size() < 48000 + static_cast<std::size_t>(seconds * 48000))
      signal.insert(signal.end(), at_rate.begin(), at_rate.end());
  }
  queue->push(signal);

  // The output queue, sampled every 20 ms once the first 3 s are over.
  std::vector<double> queued_ms;
  std::uint64_t dropped_at_start = 0;
  const auto begin = std::chrono::steady_clock::now();
  while (queue->len() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (elapsed < 3.0) {
      dropped_at_start = session->stats->dropped_samples.load();
      continue;
    }
    queued_ms.push_back(static_cast<double>(session->queues[0]->len()) / 48.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t underrun = session->outputs[0].underrun->load();
  const std::uint64_t dropped = session->stats->dropped_samples.load();
  const std::uint64_t blocks = session->stats->blocks.load();
  const std::uint64_t processing_ns = session->stats->processing_ns_total.load();
  const auto error = session->error();
  player->stop_and_join();
  mic.finish();
  cable.finish();
  session->stop();

  std::vector<double> latency_ms;
  if (!mic.sample_time.empty()) {
    const double origin = mic.sample_time.front();
    const std::size_t length = mic.samples.size() + 48000;
    const auto a = mic.on_grid(origin, length);
    const auto b = cable.on_grid(origin, length);
    constexpr std::size_t kWindow = 5 * 48000;
    for (std::size_t at = 0; at + kWindow + 48000 <= length; at += kWindow) {
      if (auto d = delay_samples(a.data() + at, b.data() + at, kWindow)) latency_ms.push_back(*d / 48.0);
    }
  }
  std::printf(
      "%-10s windows %zu  latency ms: min %.1f  median %.1f  max %.1f  | queue ms: mean %.1f  max %.1f  | "
      "underrun %.1f ms  dropped %.1f ms (%.1f ms in the first 3 s)  | processing %.0f us/chunk%s%s\n",
      quality.c_str(), latency_ms.size(), percentile(latency_ms, 0.0), percentile(latency_ms, 0.5),
      percentile(latency_ms, 1.0),
      queued_ms.empty() ? NAN : std::accumulate(queued_ms.begin(), queued_ms.end(), 0.0) / static_cast<double>(queued_ms.size()),
      percentile(queued_ms, 1.0), static_cast<double>(underrun) / 48.0, static_cast<double>(dropped) / 48.0,
      static_cast<double>(dropped_at_start) / 48.0,
      blocks ? static_cast<double>(processing_ns) / static_cast<double>(blocks) / 1000.0 : 0.0,
      error ? "  error: " : "", error ? error->c_str() : "");
  return error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "qm-latency: run it through scripts/with-pulseaudio\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  std::vector<std::string> qualities;
  for (int i = 2; i < argc; ++i) qualities.emplace_back(argv[i]);
  if (qualities.empty()) qualities = {"off", "standard", "low-power"};
  layer::ScopedBackend installed(pulse::make_pulse_backend());
  int status = 0;
  for (const auto& q : qualities) status |= measure(q, seconds);
  return status;
}
