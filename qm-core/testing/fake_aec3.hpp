#pragma once
// A fake echo canceller for tests: result = mic - reference, so every output sample shows which
// reference sample was paired with it. `fail_next` makes the next call return that code.
#include <cstdint>
#include <utility>

#include "qm-core/aec3_api.hpp"

namespace qm_core::testing {

struct FakeCanceller {
  static inline int alive = 0;
  static inline std::int32_t fail_next = 0;
  static inline int calls = 0;

  static Aec3Instance* create() {
    ++alive;
    return reinterpret_cast<Aec3Instance*>(&alive);
  }
  static std::int32_t process(Aec3Instance*, const float* r, const float* m, float* o, std::int32_t n) {
    ++calls;
    if (fail_next != 0) return std::exchange(fail_next, 0);
    for (std::int32_t i = 0; i < n; ++i) o[i] = m[i] - r[i];
    return 0;
  }
  static void destroy(Aec3Instance*) { --alive; }
  static Aec3Instance* create_nothing() { return nullptr; }
};

inline constexpr Aec3Api kFakeAec3{FakeCanceller::create, FakeCanceller::process, FakeCanceller::destroy};

}  // namespace qm_core::testing
