/*
 * Implements the fake fe_ entry points over one global Fake record and a per-thread error string.
 * create uses the CPU script for provider 0 and the GPU script for any other provider, records the
 * call and charges the creation cost to the fake clock. process charges the block's cost, fails
 * once the session's successful block count reaches fail_after, and otherwise writes input plus
 * mark plus state[0], then counts state[0] up. api() and clocks() hand these functions and the
 * fake clocks to the code under test, and reset() starts each test from a fresh record.
 */
#include "fake_fe.hpp"

#include <algorithm>
#include <memory>

namespace fake_fe {
namespace {

// The fake's own session; handed out as the wrapper's opaque handle type.
struct Session {
  const DeviceScript* script;
  std::vector<float> state;
  int blocks = 0;
};
// A handle is the Session pointer reinterpreted, so every handle passed to these functions must
// have come from create.
Session* of(FastEnhancerSession* h) { return reinterpret_cast<Session*>(h); }
const Session* of(const FastEnhancerSession* h) { return reinterpret_cast<const Session*>(h); }

Fake fake;
thread_local std::string error;

FastEnhancerSession* create(const char* path, std::int32_t provider, std::int32_t device_id, std::int32_t verbose) {
  fake.created.push_back({path, provider, device_id, verbose});
  const DeviceScript& script = provider == 0 ? fake.cpu : fake.gpu;
  fake.now_ms += script.create_cost_ms;
  if (!script.create_error.empty()) {
    error = script.create_error;
    return nullptr;
  }
  error.clear();
  ++fake.live;
  // Each session starts with state_size zeros and points at fake.cpu or fake.gpu itself, so script
  // changes made after creation, such as a new fail_after, apply to sessions already open.
  return reinterpret_cast<FastEnhancerSession*>(new Session{&script, std::vector<float>(script.state_size, 0.0f)});
}

std::int32_t hop_size(const FastEnhancerSession* h) { return h != nullptr ? of(h)->script->hop : -1; }

std::int32_t process(FastEnhancerSession* h, const float* in, std::int32_t count, float* out) {
  Session* s = of(h);
  const DeviceScript& script = *s->script;
  // The cost is charged before the failure check, so a failing block still advances both clocks;
  // blocks is the number of earlier successful blocks, so cost_ms(0) prices the first one.
  fake.now_ms += script.cost_ms(s->blocks);
  fake.cpu_seconds += script.cost_ms(s->blocks) / 1000.0;
  if (script.fail_after >= 0 && s->blocks >= script.fail_after) {
    error = script.process_error;
    return -1;
  }
  ++s->blocks;
  float from_state = s->state.empty() ? 0.0f : s->state[0];
  for (std::int32_t i = 0; i < count; ++i) out[i] = in[i] + script.mark + from_state;
  if (!s->state.empty()) s->state[0] += 1.0f;
  error.clear();
  // A non-negative short_result replaces the sample count, which lets a test simulate a call that
  // returns fewer samples than it was given.
  return script.short_result >= 0 ? script.short_result : count;
}

std::int32_t state_size(const FastEnhancerSession* h) { return h != nullptr ? of(h)->script->state_size : -1; }
void get_state(const FastEnhancerSession* h, float* dst) { std::copy(of(h)->state.begin(), of(h)->state.end(), dst); }
void set_state(FastEnhancerSession* h, const float* src) {
  std::copy(src, src + of(h)->state.size(), of(h)->state.begin());
}

void destroy(FastEnhancerSession* h) {
  if (h == nullptr) return;
  ++fake.destroyed;
  --fake.live;
  delete of(h);
}

const char* last_error() { return error.c_str(); }

}  // namespace

Fake& reset() {
  fake = Fake{};
  error.clear();
  return fake;
}

Fake& state() { return fake; }

const qm_engine::FeApi& api() {
  static const qm_engine::FeApi table{create, hop_size, process, state_size, get_state, set_state, destroy, last_error};
  return table;
}

const qm_engine::CalibrationClocks& clocks() {
  static const qm_engine::CalibrationClocks c{
      [] { return fake.cpu_time_available ? fake.cpu_seconds : 0.0; },
      [] {
        // Turns the scripted milliseconds into a steady_clock time point, so the elapsed time the
        // calibration sees is the sum of the scripted costs.
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double, std::milli>(fake.now_ms)));
      }};
  return c;
}

}  // namespace fake_fe
