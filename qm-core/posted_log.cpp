#include "qm-core/posted_log.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "qm-core/thread.hpp"

namespace qm_core::log {
namespace {

// One record in the queue. `turn` tells whose turn the slot is: it holds the queue position minus the
// slot's index, so a zero-filled queue is an empty one (the slot at index i is free for the position p
// when turn is p - i and holds its record when turn is p + 1 - i).
struct Slot {
  std::atomic<std::size_t> turn{0};
  Level level = Level::Info;
  std::uint8_t target_size = 0;
  std::array<char, 63> target{};
  std::uint16_t size = 0;
  std::array<char, FixedText::kCapacity> text{};
};

struct Queue {
  std::array<Slot, kPostedRecords> slots{};
  std::atomic<std::size_t> next_post{0};
  std::size_t next_read = 0;  // under `reading`
  std::mutex reading;         // one reader at a time, so each thread's records keep their order
  std::atomic<std::uint32_t> posted{0};
  std::atomic<std::uint64_t> dropped{0};
};

// Zero-filled before the program runs: posting never constructs anything.
constinit Queue g_queue;

// With `reading` held: hands on the oldest record; false when there is none.
bool write_oldest() {
  const std::size_t position = g_queue.next_read;
  const std::size_t index = position % kPostedRecords;
  Slot& slot = g_queue.slots[index];
  if (slot.turn.load(std::memory_order_acquire) != position + 1 - index) return false;
  const Level level = slot.level;
  const std::string target(slot.target.data(), slot.target_size);
  const std::string text(slot.text.data(), slot.size);
  slot.turn.store(position + kPostedRecords - index, std::memory_order_release);
  g_queue.next_read = position + 1;
  write(level, target, text);
  return true;
}

void write_all_posted() {
  while (write_oldest()) {
  }
}

}  // namespace

bool post(Level level, std::string_view target, std::string_view text) {
  std::size_t position = g_queue.next_post.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  std::size_t index = 0;
  for (;;) {
    index = position % kPostedRecords;
    slot = &g_queue.slots[index];
    const std::size_t turn = slot->turn.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::ptrdiff_t>(turn - (position - index));
    if (ahead == 0) {
      if (g_queue.next_post.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (ahead < 0) {
      // The slot still holds the record posted one round ago: the queue is full.
      g_queue.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      position = g_queue.next_post.load(std::memory_order_relaxed);
    }
  }
  slot->level = level;
  slot->target_size = static_cast<std::uint8_t>(std::min(target.size(), slot->target.size()));
  std::copy_n(target.data(), slot->target_size, slot->target.data());
  slot->size = static_cast<std::uint16_t>(std::min(text.size(), slot->text.size()));
  std::copy_n(text.data(), slot->size, slot->text.data());
  slot->turn.store(position + 1 - index, std::memory_order_release);
  g_queue.posted.fetch_add(1, std::memory_order_release);
  g_queue.posted.notify_one();
  return true;
}

std::uint64_t posts_dropped() { return g_queue.dropped.load(std::memory_order_relaxed); }

void write_posted() {
  // Bounded, so that a failure reported while this thread already reads cannot wait on itself. Tried
  // every millisecond rather than with a timed lock, whose waits the thread checkers do not follow.
  std::unique_lock lock(g_queue.reading, std::try_to_lock);
  for (int tries = 0; !lock.owns_lock() && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)lock.try_lock();
  }
  if (!lock.owns_lock()) return;
  write_all_posted();
}

void start_posted_writer() {
  static std::once_flag started;
  std::call_once(started, [] {
    (void)start_detached_thread("qm-log", 256 * 1024, [] {
      for (;;) {
        const std::uint32_t seen = g_queue.posted.load(std::memory_order_acquire);
        {
          std::lock_guard lock(g_queue.reading);
          write_all_posted();
        }
        g_queue.posted.wait(seen, std::memory_order_acquire);
      }
    });
  });
}

}  // namespace qm_core::log
