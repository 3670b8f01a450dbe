#pragma once
// Log records of the audio threads. Such a thread never takes the logging locks, allocates or writes a
// file to log: it formats its text in place (`FixedText`) and posts it into a fixed queue, which costs no
// lock and no system call beyond waking the writer. The writer, a normal thread started with the first
// sink, hands the records on to the sink in the order each thread posted them. A full queue drops the
// record and counts it: the poster never waits.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "qm-core/log.hpp"

namespace qm_core::log {

// A text built in its own fixed room, without allocating; what does not fit is cut.
class FixedText {
 public:
  static constexpr std::size_t kCapacity = 1024;

  template <class... Args>
  void append(fmt::format_string<Args...> format, Args&&... args) {
    const auto result =
        fmt::format_to_n(bytes_.data() + size_, kCapacity - size_, format, std::forward<Args>(args)...);
    size_ += std::min<std::size_t>(result.size, kCapacity - size_);
  }
  void append(std::string_view text) {
    const std::size_t n = std::min(text.size(), kCapacity - size_);
    std::copy_n(text.data(), n, bytes_.data() + size_);
    size_ += n;
  }
  void clear() { size_ = 0; }
  std::string_view view() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, kCapacity> bytes_;
  std::size_t size_ = 0;
};

// Records the queue holds before posts are dropped.
inline constexpr std::size_t kPostedRecords = 64;

// Queues a record for the writer; false (the record dropped and counted) when the queue is full. Targets
// longer than 63 bytes are cut.
bool post(Level level, std::string_view target, std::string_view text);

// Records dropped on a full queue since the process started.
std::uint64_t posts_dropped();

// Hands every queued record to the sink now, on the calling thread (the writer does this on its own;
// `flush` does it too).
void write_posted();

// Starts the writer thread once (installing a sink does it).
void start_posted_writer();

}  // namespace qm_core::log
