/*
 * Accumulates squared sums and absolute peaks per stage, but only for frames whose first-stage RMS
 * reaches 0.003. Each report turns the totals into dBFS figures and then zeroes every counter,
 * starting a new period.
 */
#include "qm-core/level_meter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qm-core/fatal.hpp"

namespace qm_core {

LevelMeter::LevelMeter(std::vector<std::string> stages)
    : stages_(std::move(stages)), sums_(stages_.size(), 0.0), peaks_(stages_.size(), 0.0f) {}

void LevelMeter::add_frame(std::span<const std::span<const float>> runs) {
  if (runs.size() != stages_.size()) fatal("One frame per stage");
  ++frames_;
  // A frame that is empty still counts toward `frames_`, so it lowers the speech percentage.
  if (stages_.empty() || runs[0].empty()) return;
  float sum = 0.0f;
  for (float x : runs[0]) sum += x * x;
  const float rms = std::sqrt(sum / static_cast<float>(runs[0].size()));
  // A quieter frame counts as non-speech: it adds nothing to any stage's sums or peaks.
  if (rms < 0.003f) return;
  ++speech_frames_;
  speech_samples_ += runs[0].size();
  for (std::size_t s = 0; s < runs.size(); ++s) {
    for (float x : runs[s]) {
      sums_[s] += static_cast<double>(x * x);
      peaks_[s] = std::max(peaks_[s], std::fabs(x));
    }
  }
}

std::string LevelMeter::report() {
  log::FixedText text;
  report_to(text);
  return std::string(text.view());
}

void LevelMeter::report_to(log::FixedText& text) {
  // For example, 4 speech frames out of 10 give "speech 40%". With no frames the result is 0,
  // which avoids dividing by zero.
  const std::uint64_t percent = frames_ == 0 ? 0 : speech_frames_ * 100 / frames_;
  text.append("speech {}%", percent);
  if (speech_samples_ != 0) {
    for (std::size_t s = 0; s < stages_.size(); ++s) {
      // The mean square is taken over speech samples only, so an RMS of 0.1 gives -20.0 dBFS. The
      // 1e-10 floor turns digital silence into -200 dB instead of negative infinity.
      const double level = 20.0 * std::log10(std::max(std::sqrt(sums_[s] / static_cast<double>(speech_samples_)), 1e-10));
      const double peak = 20.0 * std::log10(std::max(static_cast<double>(peaks_[s]), 1e-10));
      text.append(" | {} {:.1f} dBFS (peak {:.1f})", stages_[s], level, peak);
    }
  }
  // The reset happens even when nothing was appended, so each call covers only the frames added
  // since the previous call.
  std::fill(sums_.begin(), sums_.end(), 0.0);
  std::fill(peaks_.begin(), peaks_.end(), 0.0f);
  frames_ = speech_frames_ = speech_samples_ = 0;
}

}  // namespace qm_core
