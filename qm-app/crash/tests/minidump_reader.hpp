/*
 * Parses a minidump held in a string into a Minidump so tests can check what the program wrote.
 * MinidumpBytes does every bounded read: a read out of range yields a zeroed value and clears
 * ok(), so read_minidump reads freely and rejects the dump once at the end. It checks the leading
 * words, records each directory entry, then decodes each known stream type at fixed offsets. It
 * returns nullopt on a duplicate stream type, a stream, memory range or thread context outside the
 * bytes, or a context of the wrong size.
 */
#pragma once
// A small reader of minidump files for the tests: the header, the stream directory and the streams the
// program writes.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm_app::testing {

struct DumpThread {
  std::uint32_t id = 0;
  std::uint64_t stack_start = 0;
  std::uint32_t stack_size = 0;
  std::uint32_t context_flags = 0;
  std::uint64_t rsp = 0, rip = 0;
};

struct DumpModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::string name;
  std::vector<std::uint8_t> build_id;
};

struct DumpMemory {
  std::uint64_t start = 0;
  std::uint32_t size = 0, rva = 0;
};

struct DumpException {
  std::uint32_t thread_id = 0, code = 0, flags = 0;
  std::uint64_t address = 0;
  std::uint32_t context_rva = 0;
};

struct Minidump {
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> streams;  // type -> size, position
  std::uint16_t architecture = 0;
  std::uint32_t platform = 0;
  std::string system_text;
  std::uint32_t pid = 0;
  std::uint32_t create_time = 0;
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  std::vector<DumpMemory> memory;
  std::optional<DumpException> exception;
  std::string maps;
};

class MinidumpBytes {
 public:
  explicit MinidumpBytes(const std::string& bytes) : b_(bytes) {}
  bool fits(std::uint64_t at, std::uint64_t size) const { return at + size <= b_.size(); }
  template <class T>
  T get(std::uint64_t at) const {
    T v{};
    if (fits(at, sizeof(T))) std::memcpy(&v, b_.data() + at, sizeof(T));
    else ok_ = false;
    return v;
  }
  // A length-prefixed UTF-16 string, kept to its ASCII part.
  std::string string_at(std::uint32_t at) const {
    const auto bytes = get<std::uint32_t>(at);
    std::string out;
    // Stops at the prefixed byte count or the end of the data, whichever comes first. An odd count
    // of 5 still reads three units, at 4, 6 and 8 bytes past `at`.
    for (std::uint32_t i = 0; i < bytes && fits(at + 4 + i, 2); i += 2) {
      const auto unit = get<std::uint16_t>(at + 4 + i);
      out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
  }
  bool ok() const { return ok_; }

 private:
  // A reference only, so the string passed in must outlive the reader.
  const std::string& b_;
  // Mutable so that the const get can record a failed read.
  mutable bool ok_ = true;
};

inline std::optional<Minidump> read_minidump(const std::string& bytes) {
  MinidumpBytes in(bytes);
  // Rejects input whose first word, or the low 16 bits of the second, differ from the expected
  // values.
  if (in.get<std::uint32_t>(0) != 0x504d444d || (in.get<std::uint32_t>(4) & 0xffff) != 0xa793) return std::nullopt;
  Minidump d;
  const auto count = in.get<std::uint32_t>(8);
  const auto dir = in.get<std::uint32_t>(12);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Directory entries are 12 bytes each: type, size, then position.
    const auto at = dir + i * 12;
    const auto type = in.get<std::uint32_t>(at);
    const auto size = in.get<std::uint32_t>(at + 4);
    const auto rva = in.get<std::uint32_t>(at + 8);
    if (!in.fits(rva, size) || d.streams.count(type)) return std::nullopt;
    d.streams[type] = {size, rva};
  }
  auto stream = [&](std::uint32_t type) -> std::optional<std::uint32_t> {
    auto it = d.streams.find(type);
    if (it == d.streams.end()) return std::nullopt;
    return it->second.second;
  };
  if (auto at = stream(7)) {
    d.architecture = in.get<std::uint16_t>(*at);
    d.platform = in.get<std::uint32_t>(*at + 20);
    d.system_text = in.string_at(in.get<std::uint32_t>(*at + 24));
  }
  if (auto at = stream(15)) {
    d.pid = in.get<std::uint32_t>(*at + 8);
    d.create_time = in.get<std::uint32_t>(*at + 12);
  }
  if (auto at = stream(3)) {
    const auto n = in.get<std::uint32_t>(*at);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto e = *at + 4 + i * 48;
      DumpThread t;
      t.id = in.get<std::uint32_t>(e);
      t.stack_start = in.get<std::uint64_t>(e + 24);
      t.stack_size = in.get<std::uint32_t>(e + 32);
      const auto context = in.get<std::uint32_t>(e + 44);
      // Thread entries are 48 bytes, with the context's size at +40 and its position at +44. A
      // size other than 1232, or a context past the end, rejects the dump, which keeps the flag
      // and register reads below in range.
      if (in.get<std::uint32_t>(e + 40) != 1232 || !in.fits(context, 1232)) return std::nullopt;
      t.context_flags = in.get<std::uint32_t>(context + 48);
      t.rsp = in.get<std::uint64_t>(context + 152);
      t.rip = in.get<std::uint64_t>(context + 248);
      d.threads.push_back(t);
    }
  }
  if (auto at = stream(4)) {
    const auto n = in.get<std::uint32_t>(*at);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto e = *at + 4 + i * 108;
      DumpModule m;
      m.base = in.get<std::uint64_t>(e);
      m.size = in.get<std::uint32_t>(e + 8);
      m.name = in.string_at(in.get<std::uint32_t>(e + 20));
      const auto cv_size = in.get<std::uint32_t>(e + 76);
      const auto cv = in.get<std::uint32_t>(e + 80);
      // The build id is kept only when the record starts with the expected word; the bytes after
      // that word become build_id.
      if (cv_size >= 4 && in.get<std::uint32_t>(cv) == 0x4270454c)
        for (std::uint32_t k = 4; k < cv_size; ++k) m.build_id.push_back(in.get<std::uint8_t>(cv + k));
      d.modules.push_back(m);
    }
  }
  if (auto at = stream(5)) {
    const auto n = in.get<std::uint32_t>(*at);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto e = *at + 4 + i * 16;
      DumpMemory m{in.get<std::uint64_t>(e), in.get<std::uint32_t>(e + 8), in.get<std::uint32_t>(e + 12)};
      // Memory ranges must lie inside the data, so tests can read a range's bytes by its rva.
      if (!in.fits(m.rva, m.size)) return std::nullopt;
      d.memory.push_back(m);
    }
  }
  if (auto at = stream(6)) {
    DumpException x;
    x.thread_id = in.get<std::uint32_t>(*at);
    x.code = in.get<std::uint32_t>(*at + 8);
    x.flags = in.get<std::uint32_t>(*at + 12);
    x.address = in.get<std::uint64_t>(*at + 24);
    x.context_rva = in.get<std::uint32_t>(*at + 164);
    d.exception = x;
  }
  // The stream of this type is copied out raw, as text.
  if (auto it = d.streams.find(0x47670009); it != d.streams.end())
    d.maps = bytes.substr(it->second.second, it->second.first);
  // This single check covers every get above: any out-of-range read turns the whole result into
  // nullopt.
  if (!in.ok()) return std::nullopt;
  return d;
}

}  // namespace qm_app::testing
