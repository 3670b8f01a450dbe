#pragma once
// The processing side of a running session: the capture channel that carries timestamped chunks from
// the capture threads to the one processing thread, the render queues that carry the cleaned audio to
// the render threads, the shared health counters, and the body of the "qm-process" thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qm-core/echo.hpp"
#include "qm-core/pipeline.hpp"

namespace qm_win {

namespace layer {
class Event;
}

// Every stream of a session runs at this rate, mono.
inline constexpr std::uint32_t kTimelineRate = 48000;
// Messages the capture channel holds.
inline constexpr std::size_t kCaptureChannelCapacity = 512;
// An output queue longer than this is trimmed to its newest kQueueKeep samples.
inline constexpr std::size_t kQueueTrimAbove = 5760;  // 120 ms
inline constexpr std::size_t kQueueKeep = 1920;       // 40 ms
// Seconds between two level reports of the processing thread.
inline constexpr double kLevelReportSeconds = 5.0;

enum class ChunkKind : std::uint8_t { Microphone = 0, Reference = 1 };

// One message on the capture channel.
struct CaptureChunk {
  ChunkKind kind = ChunkKind::Microphone;
  std::vector<float> samples;  // mono, 48000 Hz, silence as zeros
  double time = 0.0;           // seconds, of the first sample, on the capture streams' shared clock
};

// Samples in each buffer a capture channel makes at its start: a capture stream's longest piece (10 ms).
inline constexpr std::size_t kChannelBufferFrames = kTimelineRate / 100;

// The shared state of a capture channel: a bounded FIFO with any number of senders and one receiver.
// It makes, at its start, a buffer of kChannelBufferFrames samples for every message it can hold and a
// few more, and keeps the buffers of received chunks for reuse: a sender that asks for no more than
// that never allocates.
class CaptureChannel {
 public:
  explicit CaptureChannel(std::size_t capacity);

  // Non-blocking: false when the channel is full or its receiver is gone (the chunk is not taken).
  bool try_send(CaptureChunk& chunk);
  // Waits for the next chunk; none once every sender is gone and nothing is left.
  std::optional<CaptureChunk> receive();

  // A buffer of at least `capacity` samples for a sender to fill, taken from the reuse pool (empty,
  // with its storage kept); only a pool run dry or a larger request allocates.
  std::vector<float> take_buffer(std::size_t capacity);
  // Hands a used buffer back to the pool.
  void recycle(std::vector<float> buffer);

  void add_sender();
  void drop_sender();
  void drop_receiver();
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // A ring of `capacity_` messages (`count_` of them from `head_`), made once: sending and receiving
  // move sample buffers in and out of it without allocating.
  std::vector<CaptureChunk> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<std::vector<float>> pool_;  // reserved for every buffer it may hold
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

// A sending end; copies count as further senders. The channel closes for the receiver when the last
// sending end is released.
class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<CaptureChannel> channel);
  ChunkSender(const ChunkSender& other);
  ChunkSender& operator=(const ChunkSender& other);
  ChunkSender(ChunkSender&& other) noexcept;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ~ChunkSender() { release(); }

  bool try_send(CaptureChunk& chunk);
  std::vector<float> take_buffer(std::size_t capacity);
  void release();
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<CaptureChannel> channel_;
};

// The receiving end; there is one.
class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  explicit ChunkReceiver(std::shared_ptr<CaptureChannel> channel) : channel_(std::move(channel)) {}
  ChunkReceiver(ChunkReceiver&& other) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() { release(); }

  std::optional<CaptureChunk> receive();
  void recycle(std::vector<float> buffer);
  void release();

 private:
  std::shared_ptr<CaptureChannel> channel_;
};

struct ChunkChannel {
  ChunkSender sender;
  ChunkReceiver receiver;
};

// A new channel with one sending end.
ChunkChannel capture_channel(std::size_t capacity = kCaptureChannelCapacity);

// The sample FIFO between the processing thread and one render thread: a ring that grows as needed and
// then keeps its storage. A poisoned queue (a thread failed while holding its lock) reads as empty and
// takes nothing. The lock is shared by those two audio threads only: anyone else reads the length from
// an atomic copy kept beside it.
class RenderQueue {
 public:
  void push(std::span<const float> samples);
  // From now on every push that adds samples sets `event`: the render thread that drains this queue
  // wakes when audio arrives, not only when its device asks for more.
  void wake_on_push(std::shared_ptr<layer::Event> event);
  // Moves up to n of the oldest samples into `buffer`; returns how many.
  std::size_t pop_into(float* buffer, std::size_t n);
  // Without the lock: the length as of the last change.
  std::size_t len() const { return length_.load(std::memory_order_acquire); }
  // When the newest sample pushed was captured (seconds on the capture streams' clock, just after it);
  // 0 while unknown. With what waits to be played, it gives the delay from the microphone to the output.
  void mark_captured(double end) { captured_.store(end, std::memory_order_release); }
  double captured() const { return captured_.load(std::memory_order_acquire); }
  // When longer than `above`, keeps only the newest `keep` samples; returns how many were removed.
  // One lock hold, so a concurrent pop is never counted as removed.
  std::size_t trim(std::size_t above, std::size_t keep);
  // Drops up to n of the oldest samples; returns how many.
  std::size_t discard(std::size_t n);

  void poison();
  bool poisoned() const;

 private:
  // Under the lock: room for `more` samples, growing the ring (never shrinking it).
  void reserve_more(std::size_t more);
  // Under the lock: drops the `n` oldest samples.
  void drop_front(std::size_t n);

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::shared_ptr<layer::Event> wake_;
  // A ring of samples: `count_` of them starting at `head_`; no storage until the first push.
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> length_{0};  // count_, or 0 once poisoned
  std::atomic<double> captured_{0.0};
};

// The session's health counters.
struct SessionStats {
  mutable std::mutex error_mutex;
  std::optional<std::string> error;
  std::atomic<std::uint64_t> blocks{0};  // microphone chunks received
  // Time spent on chunks of either kind: with echo cancellation a reference chunk may be the one that
  // releases the waiting microphone audio and runs the engine on it.
  std::atomic<std::uint64_t> processing_ns_total{0};
  std::atomic<std::uint64_t> processing_ns_max{0};
  std::atomic<std::uint64_t> processed_samples{0};  // samples that went through the engine
  std::atomic<std::uint64_t> dropped_samples{0};
  std::atomic<std::uint32_t> input_peak{0};   // bit pattern of a non-negative float
  std::atomic<std::uint32_t> output_peak{0};  // same

  // Stores the text unless one is there already.
  void set_error(std::string text);
  std::optional<std::string> error_text() const;
  // The peaks as floats.
  float input_peak_value() const;
  float output_peak_value() const;
};

// Raises an atomic to `value` when larger.
void atomic_max(std::atomic<std::uint64_t>& slot, std::uint64_t value);
// Raises a float peak (non-negative, stored as bits) to `value` when larger.
void atomic_peak(std::atomic<std::uint32_t>& slot, float value);
// The largest absolute sample, NaN skipped, 0 for none.
float peak_of(std::span<const float> samples);
// (time - base) * 48000 rounded half away from zero, saturated to 64 bits, NaN as 0.
std::int64_t timeline_position(double time, double base);

// Everything the processing thread owns.
struct ProcessingInput {
  ChunkReceiver receiver;
  std::optional<qm_core::EchoCanceller> echo;
  std::unique_ptr<qm_core::Pipeline> pipeline;
  std::vector<std::shared_ptr<RenderQueue>> queues;
  std::shared_ptr<SessionStats> stats;
};

// The body of the "qm-process" thread: runs until the channel closes or echo cancellation fails.
void processing_thread(ProcessingInput input);

}  // namespace qm_win
