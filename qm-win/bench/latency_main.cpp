// qm-latency: microphone-to-cable latency of a live session on a sound server.
// Run it through scripts/with-pulseaudio, which starts a private server with the test devices:
//   scripts/with-pulseaudio build/qm-win/qm-latency [seconds] [quality...]
// (scripts/with-pipewire for a private PipeWire graph with the same devices).
// For each quality (default: off standard low-power) it starts a session from "mic" to the cable ('CABLE
// Input') and plays a signal into "micfeed" for the given time (default 60 s): seeded noise for "off", a
// recording of speech for the engines. It records "mic" and the cable's recording side ('CABLE Output')
// with their capture timestamps (one clock), places both on one sample grid, and finds the delay by
// cross-correlation in every 5-second window. It prints the delays, the output queue while running,
// underruns and dropped audio. For "off" the signal is seeded noise, and the cable's recording is also
// compared sample by sample with the microphone's: the continuity figure is the samples inserted, dropped
// or changed between them (0 when the path is whole). CPU: the whole process, the session's own threads,
// "qm-process", and the processing thread's own figure (its measured time per chunk), each in per cent
// of one core over the run. With QM_LATENCY_ECHO=1 in the environment the sessions cancel echo against
// the default speakers (which play nothing), as a call with the echo canceller on does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qm-core/engine.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-core/wav/wav_io.hpp"
#include "qm-win/endpoints.hpp"
#include "qm-win/pulse_backend.hpp"
#include "qm-win/session.hpp"
#include "qm-win/testing/sample_match.hpp"
#include "tools/enhance.hpp"

namespace {

using namespace qm_win;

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

// CPU seconds of each thread of this process, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  double seconds = 0.0;
};

std::map<int, ThreadCpu> thread_cpu() {
  std::map<int, ThreadCpu> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    out[std::atoi(e->d_name)] = {line.substr(open + 1, close - open - 1), (utime + stime) / tick};
  }
  closedir(dir);
  return out;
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
  // By the names it shows: the cable's devices are named apart on the two servers.
  const auto cable_in_endpoint = find_endpoint(Direction::Render, "CABLE Input");
  const auto cable_out_endpoint = find_endpoint(Direction::Capture, "CABLE Output");
  if (!cable_in_endpoint || !cable_out_endpoint) {
    std::fprintf(stderr, "no cable ('CABLE Input' and 'CABLE Output') on this server\n");
    return 1;
  }
  const std::string cable_in = cable_in_endpoint->id;
  const std::string cable_out = cable_out_endpoint->id;
  SessionConfig config;
  config.outputs = {cable_in};
  config.input = "mic";
  config.kind = *kind;
  config.models_dir = qm_engine::models_dir();
  if (const char* echo = std::getenv("QM_LATENCY_ECHO"); echo && std::string_view(echo) == "1") config.echo_mode = 2;
  const auto before_session = thread_cpu();
  auto session = Session::start(config);
  if (!session) {
    std::fprintf(stderr, "%s: %s\n", quality.c_str(), session.error().c_str());
    return 1;
  }
  // The threads the session started (the sound server connection's thread is shared and not among them).
  std::set<int> session_threads;
  for (const auto& [tid, t] : thread_cpu())
    if (!before_session.contains(tid)) session_threads.insert(tid);
  Recording mic;
  Recording cable;
  if (!mic.open("mic") || !cable.open(cable_out.c_str())) return 1;

  auto queue = std::make_shared<RenderQueue>();
  auto player = open_output("micfeed", 48000, 40, queue);
  if (!player) {
    std::fprintf(stderr, "cannot play into micfeed: %s\n", player.error().text().c_str());
    return 1;
  }
  std::vector<float> signal;
  if (*kind == qm_core::EngineKind::Off) {
    signal.assign(48000, 0.0f);  // a second of silence while the sources start
    std::uint32_t seed = 28;
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 48000); ++i) {
      seed = seed * 1664525u + 1013904223u;
      signal.push_back((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.5f);
    }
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
  const auto cpu_start = thread_cpu();
  const std::uint64_t processing_ns_start = session->stats->processing_ns_total.load();
  const auto wall_start = std::chrono::steady_clock::now();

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
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const auto cpu_end = thread_cpu();
  double process_cpu = 0, session_cpu = 0, process_thread_cpu = 0;
  for (const auto& [tid, t] : cpu_end) {
    const auto was = cpu_start.find(tid);
    const double used = t.seconds - (was == cpu_start.end() ? 0.0 : was->second.seconds);
    process_cpu += used;
    if (session_threads.contains(tid)) session_cpu += used;
    if (session_threads.contains(tid) && t.name == "qm-process") process_thread_cpu += used;
  }
  const double own_figure =
      static_cast<double>(session->stats->processing_ns_total.load() - processing_ns_start) * 1e-9;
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
  std::string continuity = "-";
  if (*kind == qm_core::EngineKind::Off && !mic.samples.empty()) {
    // From the signal's first sample to its end, as the microphone heard it.
    const auto start = std::find_if(mic.samples.begin(), mic.samples.end(), [](float v) { return v != 0.0f; });
    const std::size_t from = static_cast<std::size_t>(start - mic.samples.begin());
    const std::size_t length = mic.samples.size() - from - std::min<std::size_t>(mic.samples.size() - from, 24000);
    const auto c = qm_win::testing::match_samples(std::span(mic.samples).subspan(from, length), cable.samples);
    if (!c.delay || *c.delay < 0) {
      continuity = "signal not found";
    } else {
      char text[200];
      std::snprintf(text, sizeof text, "%llu (%llu inserted, %llu dropped, %llu changed, %zu departures%s)",
                    static_cast<unsigned long long>(c.inserted() + c.dropped() + c.changed()),
                    static_cast<unsigned long long>(c.inserted()), static_cast<unsigned long long>(c.dropped()),
                    static_cast<unsigned long long>(c.changed()), c.departures.size(), c.resumed ? "" : ", lost track");
      continuity = text;
      // The delay of the whole take, from the two recordings' capture times.
      latency_ms.push_back((cable.sample_time[static_cast<std::size_t>(*c.delay)] - mic.sample_time[from]) * 1000.0);
    }
  } else if (!mic.sample_time.empty()) {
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
      "underrun %.1f ms  dropped %.1f ms (%.1f ms in the first 3 s)  | processing %.0f us/chunk  | continuity %s  | "
      "CPU %% of a core: process %.1f, session %.1f, qm-process %.1f, its own figure %.1f%s%s\n",
      quality.c_str(), latency_ms.size(), percentile(latency_ms, 0.0), percentile(latency_ms, 0.5),
      percentile(latency_ms, 1.0),
      queued_ms.empty() ? NAN : std::accumulate(queued_ms.begin(), queued_ms.end(), 0.0) / static_cast<double>(queued_ms.size()),
      percentile(queued_ms, 1.0), static_cast<double>(underrun) / 48.0, static_cast<double>(dropped) / 48.0,
      static_cast<double>(dropped_at_start) / 48.0,
      blocks ? static_cast<double>(processing_ns) / static_cast<double>(blocks) / 1000.0 : 0.0, continuity.c_str(),
      100.0 * process_cpu / wall, 100.0 * session_cpu / wall, 100.0 * process_thread_cpu / wall, 100.0 * own_figure / wall,
      error ? "  error: " : "", error ? error->c_str() : "");
  return error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "qm-latency: run it through scripts/with-pulseaudio or scripts/with-pipewire\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  std::vector<std::string> qualities;
  for (int i = 2; i < argc; ++i) qualities.emplace_back(argv[i]);
  if (qualities.empty()) qualities = {"off", "standard", "low-power"};
  // The program's connection settings (no shared memory), written beside the private server's socket.
  const std::string server = std::getenv("PULSE_SERVER");
  pulse::PulseOptions options;
  if (server.starts_with("unix:")) options.client_config = std::filesystem::path(server.substr(5)).parent_path() / "client.conf";
  layer::ScopedBackend installed(pulse::make_pulse_backend(options));
  int status = 0;
  for (const auto& q : qualities) status |= measure(q, seconds);
  return status;
}
