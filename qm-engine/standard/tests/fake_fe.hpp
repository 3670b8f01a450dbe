#pragma once
// A scripted stand-in for the fe_ entry points and the calibration clocks. CPU sessions (provider 0) and
// GPU sessions (provider 1) follow their own script; each processed block adds the device's mark and the
// session's state[0] to the input and then counts state[0] up, so a test can tell which session ran a
// block and from which state. Each block also advances a fake clock by the script's cost.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qm-engine/standard/calibrate.hpp"
#include "qm-engine/standard/onnx_session.hpp"

namespace fake_fe {

struct DeviceScript {
  std::string create_error;           // non-empty: fe_create fails with it
  std::int32_t hop = 256;
  std::int32_t state_size = 3;
  int fail_after = -1;                // blocks that succeed before every later one fails; -1 never
  std::string process_error = "device lost";
  std::int32_t short_result = -1;     // >= 0: fe_process returns this instead of the count
  float mark = 0;                     // added to every output sample
  double create_cost_ms = 0;         // fake time one fe_create takes
  std::function<double(int)> cost_ms = [](int) { return 1.0; };  // by block index in the session
};

struct Created {
  std::string path;
  std::int32_t provider;
  std::int32_t device_id;
  std::int32_t verbose;
};

struct Fake {
  DeviceScript cpu = marked(2000);
  DeviceScript gpu = marked(1000);

  static DeviceScript marked(float mark) {
    DeviceScript s;
    s.mark = mark;
    return s;
  }
  bool cpu_time_available = true;
  std::vector<Created> created;
  int destroyed = 0;
  int live = 0;
  double now_ms = 0;
  double cpu_seconds = 0;
};

// Resets the script and the records; the fake's entry points and clocks read it.
Fake& reset();
Fake& state();
const qm_engine::FeApi& api();
const qm_engine::CalibrationClocks& clocks();

}  // namespace fake_fe
