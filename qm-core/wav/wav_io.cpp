/*
 * Reads audio through libsndfile, finds WAV files whose data chunk is cut short, and encodes mono
 * float WAV into memory. read_audio decodes every frame in one call and averages the channels into
 * one mono vector. short_wav_data walks the RIFF chunk list itself, because libsndfile gives no
 * sign of a truncated data chunk. encode_wav points libsndfile at a MemoryFile through its
 * virtual-I/O callbacks, so nothing touches the disk.
 */
#include "qm-core/wav/wav_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace qm_wav {

qm_core::Result<Audio> read_audio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // With a null handle, sf_strerror gives the text of the last failed open.
  if (!file) return qm_core::fail(fmt::format("cannot read '{}': {}", path, sf_strerror(nullptr)));
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    return qm_core::fail(fmt::format("'{}' has no audio", path));
  }
  // Interleaved: the sample of frame f on channel c sits at f * channels + c.
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  Audio audio;
  audio.rate = info.samplerate;
  // Sized by the frames actually read, which can be fewer than the header's count.
  audio.samples.resize(static_cast<std::size_t>(got));
  const auto channels = static_cast<std::size_t>(info.channels);
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    // One channel is copied as it is. Two channels of 0.5 and -0.25 give 0.125.
    audio.samples[i] = channels == 1 ? sum : sum / static_cast<float>(channels);
  }
  return audio;
}

std::optional<ShortData> short_wav_data(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 12> riff{};
  if (!in.read(riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  // The first chunk starts after the 12-byte RIFF header (id, size, form type).
  std::uint64_t at = riff.size();
  // Chunks follow one another, each an id, a 32-bit little-endian length and the body padded to even.
  while (at + 8 <= file_size) {
    std::array<unsigned char, 8> header{};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
    // Held in 64 bits, so at + length cannot overflow.
    const std::uint64_t length = std::uint64_t{header[4]} | std::uint64_t{header[5]} << 8 |
                                 std::uint64_t{header[6]} << 16 | std::uint64_t{header[7]} << 24;
    at += 8;
    if (std::memcmp(header.data(), "data", 4) == 0) {
      // 0xFFFFFFFF is the mark of a writer that streamed the file and never knew its length.
      if (length == 0xFFFFFFFFu || at + length <= file_size) return std::nullopt;
      return ShortData{length, file_size - at};
    }
    // An odd length carries one pad byte, so a 7-byte chunk advances 8. A file with no data chunk
    // falls out of the loop.
    at += length + (length & 1);
  }
  return std::nullopt;
}

namespace {

// A growing byte string that libsndfile writes into as if it were a file.
struct MemoryFile {
  std::string bytes;
  sf_count_t position = 0;

  // data is the MemoryFile passed to sf_open_virtual.
  static MemoryFile& of(void* data) { return *static_cast<MemoryFile*>(data); }
  static sf_count_t length(void* data) { return static_cast<sf_count_t>(of(data).bytes.size()); }
  static sf_count_t seek(sf_count_t offset, int whence, void* data) {
    MemoryFile& f = of(data);
    const sf_count_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? length(data) : 0;
    // A seek before the start is clamped to 0. A seek past the end is allowed, and the bytes grow
    // only on the next write.
    f.position = std::max<sf_count_t>(base + offset, 0);
    return f.position;
  }
  static sf_count_t read(void* out, sf_count_t count, void* data) {
    MemoryFile& f = of(data);
    // Copies at most what lies between position and the end, and 0 at or beyond the end.
    const sf_count_t n = std::clamp<sf_count_t>(length(data) - f.position, 0, count);
    std::memcpy(out, f.bytes.data() + f.position, static_cast<std::size_t>(n));
    f.position += n;
    return n;
  }
  static sf_count_t write(const void* in, sf_count_t count, void* data) {
    MemoryFile& f = of(data);
    const auto end = static_cast<std::size_t>(f.position + count);
    // Writing past the end grows the string, zero-filling any gap left by a seek.
    if (f.bytes.size() < end) f.bytes.resize(end);
    std::memcpy(f.bytes.data() + f.position, in, static_cast<std::size_t>(count));
    f.position += count;
    return count;
  }
  static sf_count_t tell(void* data) { return of(data).position; }
};

}  // namespace

qm_core::Result<std::string> encode_wav(const Audio& audio) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(audio.rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read, &MemoryFile::write, &MemoryFile::tell};
  MemoryFile memory;
  // memory must outlive file, because sf_close below still writes through these callbacks; the
  // bytes are taken only after it.
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (!file) return qm_core::fail(fmt::format("cannot encode WAV: {}", sf_strerror(nullptr)));
  const auto n = static_cast<sf_count_t>(audio.samples.size());
  const sf_count_t wrote = sf_writef_float(file, audio.samples.data(), n);
  sf_close(file);
  // A short write fails only after the file is closed, so no handle is left open.
  if (wrote != n) return qm_core::fail("cannot encode WAV: short write");
  return std::move(memory.bytes);
}

}  // namespace qm_wav
