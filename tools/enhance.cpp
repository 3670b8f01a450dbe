#include "tools/enhance.hpp"

#include <algorithm>
#include <chrono>

#include "qm-core/pipeline.hpp"
#include "qm-core/resampler.hpp"

namespace qm_tools {

Audio to_session_rate(const Audio& input) {
  if (input.rate == kSessionRate) return input;
  qm_core::Resampler resampler(input.rate, kSessionRate);
  return Audio{kSessionRate, resampler.process(input.samples)};
}

Enhanced enhance(const Audio& session_audio, std::unique_ptr<qm_core::Engine> engine) {
  qm_core::Pipeline pipeline(std::move(engine), kSessionRate, kSessionRate);
  Enhanced result;
  result.audio.rate = kSessionRate;
  result.audio.samples.reserve(session_audio.samples.size());
  std::vector<double> times;
  const std::span<const float> all(session_audio.samples);
  for (std::size_t at = 0; at < all.size(); at += kChunk) {
    const auto chunk = all.subspan(at, std::min(kChunk, all.size() - at));
    const auto start = std::chrono::steady_clock::now();
    auto out = pipeline.process(chunk);
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    result.audio.samples.insert(result.audio.samples.end(), out.begin(), out.end());
  }
  if (auto report = pipeline.report()) result.report = *report;
  if (!times.empty()) {
    result.times.chunks = times.size();
    double sum = 0;
    for (double t : times) sum += t;
    result.times.mean_ms = sum / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    result.times.max_ms = times.back();
    // Nearest rank: the smallest time that at least 99 % of the chunks do not exceed.
    result.times.p99_ms = times[(times.size() * 99 + 99) / 100 - 1];
  }
  return result;
}

}  // namespace qm_tools
