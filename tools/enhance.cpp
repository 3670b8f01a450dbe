#include "tools/enhance.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "qm-core/pipeline.hpp"
#include "qm-core/resampler.hpp"

namespace qm_tools {

qm_wav::Audio to_session_rate(const qm_wav::Audio& input) {
  if (input.rate == kSessionRate) return input;
  qm_core::Resampler resampler(input.rate, kSessionRate);
  qm_wav::Audio out{kSessionRate, resampler.process(input.samples)};
  const auto length = static_cast<std::size_t>(
      std::ceil(static_cast<double>(input.samples.size()) * kSessionRate / input.rate));
  const std::vector<float> silence(16, 0.0f);
  // Each round of silence yields at least one sample; the bound only guards against a broken rate.
  for (int round = 0; out.samples.size() < length && round < 1000; ++round) {
    const auto more = resampler.process(silence);
    out.samples.insert(out.samples.end(), more.begin(), more.end());
  }
  out.samples.resize(std::min(out.samples.size(), length));
  return out;
}

Enhanced enhance(const qm_wav::Audio& session_audio, std::unique_ptr<qm_core::Engine> engine, std::size_t delay) {
  qm_core::Pipeline pipeline(std::move(engine), kSessionRate, kSessionRate);
  const std::size_t length = session_audio.samples.empty() ? 0 : session_audio.samples.size() + delay;
  Enhanced result;
  result.audio.rate = kSessionRate;
  result.audio.samples.reserve(length);
  std::vector<double> times;
  auto feed = [&](std::span<const float> chunk) {
    const auto start = std::chrono::steady_clock::now();
    auto out = pipeline.process(chunk);
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    result.audio.samples.insert(result.audio.samples.end(), out.begin(), out.end());
  };
  const std::span<const float> all(session_audio.samples);
  for (std::size_t at = 0; at < all.size(); at += kChunk) feed(all.subspan(at, std::min(kChunk, all.size() - at)));
  // Silence pushes out the last partial block and the engine's lag. An engine block lasts well under
  // a second, so more than a second of silence beyond what is missing would mean a pipeline that
  // returns nothing; it is not fed for ever.
  const std::vector<float> silence(kChunk, 0.0f);
  const std::size_t missing = length - std::min(length, result.audio.samples.size());
  const std::size_t most = missing + static_cast<std::size_t>(kSessionRate);
  for (std::size_t fed = 0; result.audio.samples.size() < length && fed < most; fed += kChunk) feed(silence);
  result.audio.samples.resize(std::min(result.audio.samples.size(), length));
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
