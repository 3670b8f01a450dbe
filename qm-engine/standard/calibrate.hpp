#pragma once
// The CPU/GPU latency calibration of the standard engine: times the model per hop on the CPU and, when
// the CPU misses the margin, on DirectML adapter 0, and picks the device that keeps the latency inside.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qm-engine/standard/onnx_session.hpp"
#include "qm-engine/standard/fe_session.hpp"

namespace qm_engine {

// The clocks the timing reads; the system's by default, fakes in tests.
struct CalibrationClocks {
  // The calling thread's CPU time (kernel plus user) in seconds; 0 when it cannot be read.
  std::function<double()> thread_cpu_seconds;
  // The monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now;

  static const CalibrationClocks& system();
};

struct LatencyValues {
  bool cpu_time_available = false;
  double cpu_ms_per_hop = 0;
  double load_ms = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

struct LatencyFailure {
  std::string text;
};

// The outcome of timing one device.
struct LatencyMeasurement {
  std::variant<LatencyFailure, LatencyValues> outcome;

  const LatencyValues* values() const { return std::get_if<LatencyValues>(&outcome); }
  const LatencyFailure* failure() const { return std::get_if<LatencyFailure>(&outcome); }
  // "unavailable ({})" or "median {:.2} ms, p99 {:.2} ms, max {:.2} ms, {CPU time}, load {:.0} ms".
  std::string display() const;
  // Not a failure, p99 at most 4 ms and max at most 8 ms.
  bool holds_margin() const;
};

struct CalibrationReport {
  LatencyMeasurement cpu;
  std::optional<LatencyMeasurement> gpu;
  std::string reason;
  ComputeDevice choice;
};

inline constexpr double kMarginP99Ms = 4.0;
inline constexpr double kMarginMaxMs = 8.0;
inline constexpr std::size_t kCalibrationSamples = 57600;
inline constexpr std::size_t kWarmUpChunks = 25;
inline constexpr std::size_t kTimedChunks = 200;

// 3.6 s at 16 kHz: a 160 Hz tone pulsing with |sin(2.5 s)| in quiet white noise; the same every time.
std::vector<float> calibration_signal();

LatencyMeasurement measure_device(const std::filesystem::path& cpu_model_path,
                                  const std::optional<std::filesystem::path>& gpu_model_path, ComputeDevice device,
                                  const FeApi& fe = onnx_fe_api(),
                                  const CalibrationClocks& clocks = CalibrationClocks::system());

// The device to use and why.
std::pair<ComputeDevice, std::string> choose_device(const LatencyMeasurement& cpu,
                                                    const std::optional<LatencyMeasurement>& gpu);

CalibrationReport run_calibration(const std::filesystem::path& cpu_model_path,
                                  const std::optional<std::filesystem::path>& gpu_model_path,
                                  const FeApi& fe = onnx_fe_api(),
                                  const CalibrationClocks& clocks = CalibrationClocks::system());

// "CPU: {}; GPU: {}; chose {} because {}".
std::string calibration_summary(const CalibrationReport& report);

}  // namespace qm_engine
