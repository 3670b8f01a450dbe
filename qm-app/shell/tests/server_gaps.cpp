/*
 * Measures how long the sound server goes without delivering audio to a separate recording. A
 * jthread started in the constructor records the named source as mono 32-bit float at 48 kHz. It
 * stamps the arrival time of each 10 ms read into a shared vector under the mutex, and longest_ms
 * scans those stamps. The reader ends when its stop token is set or a read fails. If the stream
 * cannot be opened it records nothing, and longest_ms gives 0.
 */
#include "qm-app/shell/tests/server_gaps.hpp"

#include <pulse/simple.h>

#include <algorithm>
#include <cstdint>

namespace qm_app::testing {

namespace {
constexpr std::uint32_t kRate = 48000;
// 480 frames at 48000 frames per second is 10 ms.
constexpr std::uint32_t kPieceFrames = 480;  // 10 ms
}  // namespace

ServerGaps::ServerGaps(const std::string& source)
    : reader_([this, source](std::stop_token stop) {
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 1};
        pa_buffer_attr attr{};
        // -1 leaves these buffer sizes to the server. fragsize asks for 480 × 4 = 1920 bytes per
        // fragment, matching one piece.
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = kPieceFrames * sizeof(float);
        pa_simple* s = pa_simple_new(nullptr, "server gaps", PA_STREAM_RECORD, source.c_str(), "witness", &format,
                                     nullptr, &attr, nullptr);
        if (s == nullptr) return;
        std::vector<float> piece(kPieceFrames);
        while (!stop.stop_requested()) {
          if (pa_simple_read(s, piece.data(), piece.size() * sizeof(float), nullptr) < 0) break;
          // The time is taken right after the read returns and before locking, so waiting on the
          // mutex does not shift the stamp.
          const auto now = Clock::now();
          std::lock_guard lock(mutex_);
          arrivals_.push_back(now);
        }
        pa_simple_free(s);
      }) {}

double ServerGaps::longest_ms(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  Clock::duration longest{0};
  // A gap is measured to the previous arrival even when that one lies before `from`. With arrivals
  // at 0, 10 and 35 ms and from at 20 ms, only the 35 ms arrival counts, giving 25 ms. The first
  // arrival has no gap.
  for (std::size_t k = 1; k < arrivals_.size(); ++k) {
    if (arrivals_[k] >= from && arrivals_[k] <= to) longest = std::max(longest, arrivals_[k] - arrivals_[k - 1]);
  }
  return std::chrono::duration<double, std::milli>(longest).count();
}

}  // namespace qm_app::testing
