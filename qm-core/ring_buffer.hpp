#pragma once
// A fixed-capacity queue of samples that overwrites its oldest samples when full.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace qm_core {

class RingBuffer {
 public:
  explicit RingBuffer(std::uint64_t capacity);

  // Stores the samples (only the newest `capacity` of one long push); returns how many stored samples
  // were overwritten to make room.
  std::uint64_t push(std::span<const float> samples);
  // Copies out up to destination.size() of the oldest samples; returns the count.
  std::uint64_t pop(std::span<float> destination);
  std::uint64_t len() const;
  std::uint64_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::vector<float> slots_;
  std::uint64_t read_ = 0;
  std::uint64_t write_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t capacity_;
};

}  // namespace qm_core
