/*
 * Reads any file that libsndfile opens into mono float samples by averaging its channels, and
 * writes mono 32-bit float WAV through libsndfile. Both return a failure message naming the path.
 */
#include "tools/wav_io.hpp"

#include <sndfile.h>

#include <fmt/format.h>

namespace qm_tools {

qm_core::Result<Audio> read_audio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // With a null handle, `sf_strerror` reports why the last open failed.
  if (!file) return qm_core::fail(fmt::format("cannot read '{}': {}", path, sf_strerror(nullptr)));
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    return qm_core::fail(fmt::format("'{}' has no audio", path));
  }
  // One float per channel per frame, interleaved frame by frame.
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  Audio audio;
  audio.rate = info.samplerate;
  // Sizing by the frames actually read means a short read yields fewer samples, not trailing
  // zeros.
  audio.samples.resize(static_cast<std::size_t>(got));
  const auto channels = static_cast<std::size_t>(info.channels);
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    // Mono is copied unchanged; otherwise the mean is taken, so a stereo pair of 0.5 and -0.5
    // becomes 0.
    audio.samples[i] = channels == 1 ? sum : sum / static_cast<float>(channels);
  }
  return audio;
}

qm_core::Status write_wav(const std::string& path, const Audio& audio) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(audio.rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return qm_core::fail(fmt::format("cannot write '{}': {}", path, sf_strerror(nullptr)));
  const auto n = static_cast<sf_count_t>(audio.samples.size());
  const sf_count_t wrote = sf_writef_float(file, audio.samples.data(), n);
  sf_close(file);
  // Fewer frames written than given is reported as a failure.
  if (wrote != n) return qm_core::fail(fmt::format("cannot write '{}': short write", path));
  return {};
}

}  // namespace qm_tools
