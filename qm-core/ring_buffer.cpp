/*
 * Holds the newest samples in a fixed ring of slots under one mutex. read_ marks the oldest
 * sample, write_ the next free slot and count_ how many are stored. push makes room by moving
 * read_ past the oldest samples, and pop drains from read_. Both split their copy in two where the
 * ring wraps past its end.
 */
#include "qm-core/ring_buffer.hpp"

#include <algorithm>

namespace qm_core {

RingBuffer::RingBuffer(std::uint64_t capacity) : slots_(capacity, 0.0f), capacity_(capacity) {}

std::uint64_t RingBuffer::push(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return 0;
  // A push longer than the capacity keeps only its last `capacity_` samples. Its dropped head is
  // not counted as overwritten.
  const std::uint64_t n = std::min<std::uint64_t>(capacity_, samples.size());
  const float* src = samples.data() + (samples.size() - n);
  std::uint64_t overwritten = 0;
  // Example: capacity 4 holding 3, pushing 3 gives overwritten = 3 + 3 - 4 = 2. read_ skips two
  // slots and count_ drops to 1 before the 3 are added.
  if (capacity_ - count_ < n) {
    overwritten = n + count_ - capacity_;
    read_ = (read_ + overwritten) % capacity_;
    count_ = capacity_ - n;
  }
  // This copies up to the end of the slots, then wraps the remainder to slot 0.
  const std::uint64_t first = std::min(n, capacity_ - write_);
  std::copy_n(src, first, slots_.data() + write_);
  std::copy_n(src + first, n - first, slots_.data());
  write_ = (write_ + n) % capacity_;
  count_ += n;
  return overwritten;
}

std::uint64_t RingBuffer::pop(std::span<float> destination) {
  std::lock_guard lock(mutex_);
  const std::uint64_t n = std::min<std::uint64_t>(count_, destination.size());
  // Returning early also covers a zero capacity, where the modulo below would divide by zero.
  if (n == 0) return 0;
  const std::uint64_t first = std::min(n, capacity_ - read_);
  std::copy_n(slots_.data() + read_, first, destination.data());
  std::copy_n(slots_.data(), n - first, destination.data() + first);
  read_ = (read_ + n) % capacity_;
  count_ -= n;
  return n;
}

std::uint64_t RingBuffer::len() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace qm_core
