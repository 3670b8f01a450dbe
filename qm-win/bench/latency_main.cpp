// qm-latency: microphone-to-cable latency of a live session on a sound server, measured with clicks.
// Run it through scripts/with-pulseaudio, which starts a private server with the test devices:
//   scripts/with-pulseaudio build/qm-win/qm-latency [seconds] [quality...]
// For each quality (default: off standard low-power) it starts a session from "mic" to "cable_in",
// plays a click every 250 ms into "micfeed" for the given time (default 60 s), records "mic" and
// "cable_out" with their capture timestamps, and prints the delay of every click's onset between the
// two, the output queue while running, underruns and dropped audio.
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
#include "qm-win/pulse_backend.hpp"
#include "qm-win/session.hpp"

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
  // Capture times of the click onsets (a rise above the threshold after 100 ms of quiet).
  std::vector<double> onsets() const {
    std::vector<double> at;
    std::size_t quiet = 4800;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::fabs(samples[i]) > 0.05f) {
        if (quiet >= 4800) at.push_back(sample_time[i]);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return at;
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
  const auto count = static_cast<std::size_t>(seconds * 4);
  queue->push(clicks(count));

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

  if (std::getenv("QM_LATENCY_DEBUG"))
    std::printf("debug: mic %zu samples, cable %zu samples, blocks %llu, elapsed %.2f s\n", mic.samples.size(),
                cable.samples.size(), static_cast<unsigned long long>(blocks),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  const auto sent = mic.onsets();
  const auto heard = cable.onsets();
  std::vector<double> latency_ms;
  std::size_t j = 0;
  for (double t : sent) {
    while (j < heard.size() && heard[j] < t) ++j;
    if (j < heard.size() && heard[j] - t < 0.2) latency_ms.push_back((heard[j] - t) * 1000.0);
  }
  std::printf(
      "%-10s clicks %zu/%zu  latency ms: median %.1f  p95 %.1f  max %.1f  | queue ms: mean %.1f  max %.1f  | "
      "underrun %.1f ms  dropped %.1f ms (%.1f ms in the first 3 s)  | processing %.0f us/chunk%s%s\n",
      quality.c_str(), latency_ms.size(), sent.size(), percentile(latency_ms, 0.5), percentile(latency_ms, 0.95),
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
