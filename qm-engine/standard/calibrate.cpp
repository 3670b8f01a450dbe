/*
 * Times a FastEnhancer session on each device and picks the device the engine will use.
 * run_calibration always measures the CPU with measure_device. That call opens a session, runs 25
 * untimed and 200 timed hops of a fixed synthetic signal, and reduces the per-hop wall times to
 * median, p99 and max, plus thread CPU time per hop. DirectML adapter 0 is measured only when the
 * CPU misses the margin. choose_device then weighs the two outcomes, and calibration_summary
 * renders the report as one line. All timing goes through a CalibrationClocks, so tests can
 * substitute the clocks.
 */
#include "qm-engine/standard/calibrate.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace qm_engine {
namespace {

// Uses the POSIX per-thread CPU clock. A failed read yields 0, so the difference measure_device
// takes can come out non-positive, and it then reports CPU time as unavailable.
double read_thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Converts whole seconds and the nanosecond remainder separately before combining them. For
// example, 1.5 s becomes 1 s plus 500000000 ns, which gives 1500.0 ms.
double to_ms(std::chrono::steady_clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

// The duration at the index nearest to q × (k − 1), halves rounded away from zero.
double quantile(const std::vector<double>& sorted, double q) {
  // With the 200 timed hops, q = 0.5 gives round(99.5) = index 100 and q = 0.99 gives
  // round(197.01) = index 197. An empty vector must not be passed.
  auto index = static_cast<std::size_t>(std::round(q * static_cast<double>(sorted.size() - 1)));
  return sorted[index];
}

}  // namespace

const CalibrationClocks& CalibrationClocks::system() {
  // A function-local static, so it is built once on first use and every caller shares the same
  // clocks.
  static const CalibrationClocks clocks{read_thread_cpu_seconds, [] { return std::chrono::steady_clock::now(); }};
  return clocks;
}

std::string LatencyMeasurement::display() const {
  if (const auto* f = failure()) return fmt::format("unavailable ({})", f->text);
  const auto& v = *values();
  std::string cpu = v.cpu_time_available ? fmt::format("CPU {:.2f} ms/hop", v.cpu_ms_per_hop) : "CPU time unavailable";
  return fmt::format("median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms, {}, load {:.0f} ms", v.median_ms, v.p99_ms,
                     v.max_ms, cpu, v.load_ms);
}

bool LatencyMeasurement::holds_margin() const {
  const auto* v = values();
  // A failure never holds the margin, because values() is null for it.
  return v != nullptr && v->p99_ms <= kMarginP99Ms && v->max_ms <= kMarginMaxMs;
}

std::vector<float> calibration_signal() {
  std::vector<float> signal(kCalibrationSamples);
  // The fixed seed and a 64-bit xorshift step (shifts 13, 7, 17) make the signal identical on
  // every call. The noise takes the low 16 bits of the intermediate b and scales them into [-0.5,
  // 0.5).
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t t = 0; t < signal.size(); ++t) {
    std::uint64_t a = x ^ (x << 13);
    std::uint64_t b = a ^ (a >> 7);
    x = b ^ (b << 17);
    float noise = static_cast<float>(b & 0xFFFF) * (1.0f / 65536.0f) - 0.5f;
    // s is the sample's time in seconds at 16000 samples per second.
    float s = static_cast<float>(t) / 16000.0f;
    float tone = std::sin(s * 1005.3097f) * 0.3f;
    float envelope = std::fabs(std::sin(s * 2.5f));
    signal[t] = noise * 0.1f + envelope * tone;
  }
  return signal;
}

LatencyMeasurement measure_device(const std::filesystem::path& cpu_model_path,
                                  const std::optional<std::filesystem::path>& gpu_model_path, ComputeDevice device,
                                  const FeApi& fe, const CalibrationClocks& clocks) {
  // The GPU model is used only when the device is a GPU and a GPU path was given. Every other case
  // falls back to the CPU model.
  const auto& model = !device.is_cpu() && gpu_model_path ? *gpu_model_path : cpu_model_path;
  auto load_start = clocks.now();
  auto session = open_fe_session(fe, model, device, false);
  // The load time covers opening the session only, and it is computed before the open is checked.
  double load_ms = to_ms(clocks.now() - load_start);
  if (!session) return {LatencyFailure{session.error()}};

  const std::vector<float> signal = calibration_signal();
  // 57600 samples / 256 gives 225 chunks, exactly the 25 warm-up plus 200 timed chunks the loops
  // index.
  constexpr std::size_t chunk = kFeHop;
  std::vector<float> output(chunk);
  std::vector<double> durations;
  durations.reserve(kTimedChunks);

  auto run = [&](std::size_t index) {
    return run_samples(fe, session->handle.get(), std::span<const float>(signal).subspan(index * chunk, chunk),
                       output.data());
  };
  for (std::size_t i = 0; i < kWarmUpChunks; ++i)
    if (auto r = run(i); !r) return {LatencyFailure{r.error()}};

  // The CPU time spans the whole timed loop, clock reads included, and is averaged over the 200
  // hops below.
  double cpu_start = clocks.thread_cpu_seconds();
  for (std::size_t i = kWarmUpChunks; i < kWarmUpChunks + kTimedChunks; ++i) {
    auto start = clocks.now();
    auto r = run(i);
    auto end = clocks.now();
    if (!r) return {LatencyFailure{r.error()}};
    durations.push_back(to_ms(end - start));
  }
  double cpu_ms = (clocks.thread_cpu_seconds() - cpu_start) * 1000.0;

  std::sort(durations.begin(), durations.end());
  LatencyValues v;
  // A zero or negative difference means the thread clock could not be read.
  v.cpu_time_available = cpu_ms > 0.0;
  v.cpu_ms_per_hop = cpu_ms / static_cast<double>(kTimedChunks);
  v.load_ms = load_ms;
  v.median_ms = quantile(durations, 0.5);
  v.p99_ms = quantile(durations, 0.99);
  v.max_ms = durations.back();
  return {v};
}

std::pair<ComputeDevice, std::string> choose_device(const LatencyMeasurement& cpu,
                                                    const std::optional<LatencyMeasurement>& gpu) {
  if (cpu.holds_margin())
    return {ComputeDevice::cpu(), fmt::format("the CPU holds the latency margin (p99 {:.2f} ms)", cpu.values()->p99_ms)};
  // When the CPU fails and the GPU is absent or failed too, the CPU is still returned as the
  // choice.
  if (!gpu || gpu->failure() != nullptr) return {ComputeDevice::cpu(), "the GPU is unavailable"};
  // A CPU that cannot run at all loses to a GPU that runs, even one outside the margin.
  if (const auto* failed = cpu.failure())
    return {ComputeDevice::gpu(0), fmt::format("the CPU session failed ({})", failed->text)};
  // This is reached only when the CPU produced values and missed the margin, so cpu.values() is
  // non-null here.
  if (gpu->holds_margin())
    return {ComputeDevice::gpu(0),
            fmt::format("the CPU misses the latency margin (p99 {:.2f} ms) and the GPU holds it", cpu.values()->p99_ms)};
  // When both devices miss the margin, the CPU is kept.
  return {ComputeDevice::cpu(), fmt::format("the GPU misses the latency margin (p99 {:.2f} ms, max {:.2f} ms)",
                                            gpu->values()->p99_ms, gpu->values()->max_ms)};
}

CalibrationReport run_calibration(const std::filesystem::path& cpu_model_path,
                                  const std::optional<std::filesystem::path>& gpu_model_path, const FeApi& fe,
                                  const CalibrationClocks& clocks) {
  CalibrationReport report{measure_device(cpu_model_path, gpu_model_path, ComputeDevice::cpu(), fe, clocks),
                           std::nullopt, {}, ComputeDevice::cpu()};
  // The GPU is measured whenever the CPU misses the margin, and that includes a CPU failure.
  if (!report.cpu.holds_margin())
    report.gpu = measure_device(cpu_model_path, gpu_model_path, ComputeDevice::gpu(0), fe, clocks);
  std::tie(report.choice, report.reason) = choose_device(report.cpu, report.gpu);
  return report;
}

std::string calibration_summary(const CalibrationReport& report) {
  return fmt::format("CPU: {}; GPU: {}; chose {} because {}", report.cpu.display(),
                     report.gpu ? report.gpu->display() : "not measured", report.choice.display(), report.reason);
}

}  // namespace qm_engine
