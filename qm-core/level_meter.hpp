#pragma once
// Levels of the named stages of a chain over a reporting period, counting only the frames in which the
// first stage carries speech.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "qm-core/posted_log.hpp"

namespace qm_core {

class LevelMeter {
 public:
  explicit LevelMeter(std::vector<std::string> stages);

  // One run of samples per stage, in stage order.
  void add_frame(std::span<const std::span<const float>> runs);
  void add_frame(std::initializer_list<std::span<const float>> runs) {
    add_frame(std::span<const std::span<const float>>(runs.begin(), runs.size()));
  }

  // "speech 42% | input -31.2 dBFS (peak -12.0) | ..."; starts a new period.
  std::string report();
  // The same text appended in place, without allocating.
  void report_to(log::FixedText& text);

 private:
  std::vector<std::string> stages_;
  std::vector<double> sums_;
  std::vector<float> peaks_;
  std::uint64_t frames_ = 0;
  std::uint64_t speech_frames_ = 0;
  std::uint64_t speech_samples_ = 0;
};

}  // namespace qm_core
