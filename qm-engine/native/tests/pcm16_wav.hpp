#pragma once
// Reading the shared test recordings: 16-bit PCM mono WAV files.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace qm_engine::native::testing_support {

// The samples of a 16-bit PCM mono WAV file as floats in [-1, 1); empty when the file is missing or
// not in that format.
inline std::vector<float> read_pcm16_mono(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return {};
  bool pcm16_mono = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) break;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      pcm16_mono = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && pcm16_mono) {
      std::vector<float> samples(size / 2);
      for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(body + 2 * i))) / 32768.0f;
      return samples;
    }
    at = body + size + (size & 1);
  }
  return {};
}

}  // namespace qm_engine::native::testing_support
