#pragma once
// A fixed-capacity ring between exactly one producer thread and one consumer thread, without locks:
// the producer owns the write count, the consumer the read count, and each publishes its count with a
// release store that the other side reads with an acquire load. Neither side ever waits or allocates
// after construction. A full ring refuses what does not fit (the producer decides what to do with it);
// it never overwrites samples the consumer has not read (that is RingBuffer's rule, which needs a lock).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace qm_core {

template <typename T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit SpscRing(std::size_t capacity) : slots_(capacity) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return slots_.size(); }
  // Items stored; exact on either side for what that side can use, a snapshot for anyone else.
  std::size_t size() const {
    // The read count first: it never passes the write count read after it, so the difference never wraps.
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(w - r);
  }
  std::size_t room() const { return capacity() - size(); }

  // Producer: stores as many of the items as fit, oldest first; returns how many.
  std::size_t write(std::span<const T> items) {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min(items.size(), capacity() - static_cast<std::size_t>(w - r));
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(w % capacity());
    const std::size_t first = std::min(n, capacity() - at);
    std::copy_n(items.data(), first, slots_.data() + at);
    std::copy_n(items.data() + first, n - first, slots_.data());
    written_.store(w + n, std::memory_order_release);
    return n;
  }
  bool push(const T& item) { return write(std::span<const T>(&item, 1)) == 1; }

  // Consumer: moves up to out.size() of the oldest items into `out`; returns how many.
  std::size_t read(std::span<T> out) {
    const std::size_t n = peek(out);
    discard(n);
    return n;
  }
  // Consumer: copies without removing.
  std::size_t peek(std::span<T> out) const {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::size_t n = std::min(out.size(), static_cast<std::size_t>(w - r));
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(r % capacity());
    const std::size_t first = std::min(n, capacity() - at);
    std::copy_n(slots_.data() + at, first, out.data());
    std::copy_n(slots_.data(), n - first, out.data() + first);
    return n;
  }
  // Consumer: removes up to n of the oldest items; returns how many.
  std::size_t discard(std::size_t n) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    n = std::min(n, static_cast<std::size_t>(w - r));
    read_.store(r + n, std::memory_order_release);
    return n;
  }

 private:
  std::vector<T> slots_;
  alignas(64) std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace qm_core
