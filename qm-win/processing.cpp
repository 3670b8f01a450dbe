/*
 * Carries microphone and reference audio from the capture threads to one processing thread, and
 * the processed audio from there to the render threads. CaptureChannel is a bounded ring of chunks
 * guarded by one mutex, with a pool of sample buffers that senders take and the receiver gives
 * back, so that steady running reuses memory. ChunkSender and ChunkReceiver are its counted ends:
 * the receiver's loop ends once every sender is gone and the ring is drained. processing_thread
 * takes each chunk, passes it through echo cancellation when present, then through the pipeline,
 * and pushes the result into every RenderQueue, trimming each one and updating the shared
 * SessionStats.
 */
#include "qm-win/processing.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "qm-core/log.hpp"
#include "qm-core/posted_log.hpp"
#include "qm-win/audio_layer.hpp"
#include "qm-win/realtime.hpp"

namespace qm_win {

// ---- The capture channel ------------------------------------------------------------------------

namespace {
// Buffers in the hands of the threads beyond those in the channel.
constexpr std::size_t kBuffersOutside = 8;
}  // namespace

// The pool starts with one buffer for every slot plus those the threads may hold, each already
// sized for a chunk, so sending and recycling do not allocate while the session runs.
CaptureChannel::CaptureChannel(std::size_t capacity) : capacity_(capacity), slots_(capacity) {
  pool_.resize(capacity + kBuffersOutside);
  for (auto& buffer : pool_) buffer.reserve(kChannelBufferFrames);
}

// The chunk is moved out only on success; when the ring is full or the receiver is gone the caller
// keeps it intact. The notify comes after unlocking, so the woken receiver does not block straight
// away on the mutex.
bool CaptureChannel::try_send(CaptureChunk& chunk) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_ || count_ >= capacity_) return false;
    slots_[(head_ + count_) % capacity_] = std::move(chunk);
    ++count_;
  }
  ready_.notify_one();
  return true;
}

// Returns none only when the ring is empty and no sender is left, so chunks already queued are
// still handed out after the last sender goes.
std::optional<CaptureChunk> CaptureChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return count_ > 0 || senders_ == 0; });
  if (count_ == 0) return std::nullopt;
  CaptureChunk chunk = std::move(slots_[head_]);
  head_ = (head_ + 1) % capacity_;
  --count_;
  return chunk;
}

// With the pool empty this hands out a fresh vector; clear() keeps a pooled buffer's capacity, so
// a reused buffer needs no reserve.
std::vector<float> CaptureChannel::take_buffer(std::size_t capacity) {
  std::vector<float> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!pool_.empty()) {
      buffer = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  buffer.clear();
  if (buffer.capacity() < capacity) buffer.reserve(capacity);
  return buffer;
}

// A buffer with no capacity, such as a moved-from one, is not worth keeping. Once the receiver is
// gone, returned buffers are simply freed.
void CaptureChannel::recycle(std::vector<float> buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  // Enough for every message in flight plus a few in the hands of the threads.
  if (receiver_alive_ && pool_.size() < capacity_ + kBuffersOutside) pool_.push_back(std::move(buffer));
}

void CaptureChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

// The count is kept from going below zero. When the last sender leaves, every waiting receive is
// woken so that it can return none.
void CaptureChannel::drop_sender() {
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    closed = senders_ == 0;
  }
  if (closed) ready_.notify_all();
}

// The chunks and pooled buffers are swapped into locals, so they are freed after the lock is
// released. From now on try_send fails and recycle keeps nothing.
void CaptureChannel::drop_receiver() {
  std::vector<CaptureChunk> left;
  std::vector<std::vector<float>> pool;
  {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    left.swap(slots_);
    count_ = 0;
    pool.swap(pool_);
  }
}

std::size_t CaptureChannel::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// Every sender holding the channel counts once; a moved-from sender holds nothing, so its release
// does not lower the count.
ChunkSender::ChunkSender(std::shared_ptr<CaptureChannel> channel) : channel_(std::move(channel)) {
  if (channel_) channel_->add_sender();
}

ChunkSender::ChunkSender(const ChunkSender& other) : channel_(other.channel_) {
  if (channel_) channel_->add_sender();
}

// This sender's own count is dropped first, then the copied channel is counted again.
ChunkSender& ChunkSender::operator=(const ChunkSender& other) {
  if (this != &other) {
    release();
    channel_ = other.channel_;
    if (channel_) channel_->add_sender();
  }
  return *this;
}

ChunkSender::ChunkSender(ChunkSender&& other) noexcept : channel_(std::move(other.channel_)) {}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

bool ChunkSender::try_send(CaptureChunk& chunk) { return channel_ && channel_->try_send(chunk); }

std::vector<float> ChunkSender::take_buffer(std::size_t capacity) {
  if (!channel_) return std::vector<float>(0);
  return channel_->take_buffer(capacity);
}

void ChunkSender::release() {
  if (channel_) {
    channel_->drop_sender();
    channel_.reset();
  }
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<CaptureChunk> ChunkReceiver::receive() {
  if (!channel_) return std::nullopt;
  return channel_->receive();
}

void ChunkReceiver::recycle(std::vector<float> buffer) {
  if (channel_) channel_->recycle(std::move(buffer));
}

void ChunkReceiver::release() {
  if (channel_) {
    channel_->drop_receiver();
    channel_.reset();
  }
}

// Both ends share one channel, and the sender count starts at one.
ChunkChannel capture_channel(std::size_t capacity) {
  auto channel = std::make_shared<CaptureChannel>(capacity);
  ChunkChannel ends{ChunkSender(channel), ChunkReceiver(channel)};
  return ends;
}

// ---- Render queues ------------------------------------------------------------------------------

void RenderQueue::reserve_more(std::size_t more) {
  // Grows to the largest of what is needed, twice the size, or 4096, and unwraps the contents so
  // that head_ is 0. Example: size 8, head 6, count 4 gives first = 2, copying ring[6..7] and then
  // ring[0..1].
  if (count_ + more <= ring_.size()) return;
  std::vector<float> grown(std::max({count_ + more, 2 * ring_.size(), std::size_t{4096}}));
  const std::size_t first = std::min(count_, ring_.size() - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, grown.begin());
  std::copy_n(ring_.begin(), count_ - first, grown.begin() + static_cast<std::ptrdiff_t>(first));
  ring_ = std::move(grown);
  head_ = 0;
}

// Callers pass n <= count_ while holding the lock. length_ mirrors count_ so that the length can
// be read without the mutex.
void RenderQueue::drop_front(std::size_t n) {
  if (n == 0) return;
  head_ = (head_ + n) % ring_.size();
  count_ -= n;
  length_.store(count_, std::memory_order_release);
}

void RenderQueue::push(std::span<const float> samples) {
  std::shared_ptr<layer::Event> wake;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_ || samples.empty()) return;
    try {
      reserve_more(samples.size());
    } catch (...) {
      // The thread fails while holding the lock: the queue stays inert from now on.
      poisoned_ = true;
      length_.store(0, std::memory_order_release);
      throw;
    }
    // Example: size 8, head 5, count 2 gives tail 7; pushing 3 samples writes one at 7 and two at
    // 0 and 1.
    const std::size_t tail = (head_ + count_) % ring_.size();
    const std::size_t first = std::min(samples.size(), ring_.size() - tail);
    std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
    count_ += samples.size();
    length_.store(count_, std::memory_order_release);
    // The event is copied under the lock and set after it, so the render thread it wakes does not
    // contend for the mutex.
    wake = wake_;
  }
  if (wake) wake->set();
}

void RenderQueue::wake_on_push(std::shared_ptr<layer::Event> event) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(event);
}

// Copies at most what is queued, in two pieces around the wrap, and returns how many.
std::size_t RenderQueue::pop_into(float* buffer, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return 0;
  const std::size_t count = std::min(n, count_);
  if (count == 0) return 0;
  const std::size_t first = std::min(count, ring_.size() - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, buffer);
  std::copy_n(ring_.begin(), count - first, buffer + first);
  drop_front(count);
  return count;
}

// Acts only when the length is above both limits, and then removes the oldest samples down to
// keep. Example: above 9600, keep 4800, count 10000 removes 5200.
std::size_t RenderQueue::trim(std::size_t above, std::size_t keep) {
  std::lock_guard lock(mutex_);
  if (poisoned_ || count_ <= above || count_ <= keep) return 0;
  const std::size_t removed = count_ - keep;
  drop_front(removed);
  return removed;
}

std::size_t RenderQueue::discard(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return 0;
  const std::size_t removed = std::min(n, count_);
  drop_front(removed);
  return removed;
}

void RenderQueue::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
  length_.store(0, std::memory_order_release);
}

bool RenderQueue::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

// ---- Statistics ---------------------------------------------------------------------------------

void SessionStats::set_error(std::string text) {
  std::lock_guard lock(error_mutex);
  if (!error) error = std::move(text);
}

std::optional<std::string> SessionStats::error_text() const {
  std::lock_guard lock(error_mutex);
  return error;
}

// The peaks are stored as float bit patterns in 32-bit atomics.
float SessionStats::input_peak_value() const { return std::bit_cast<float>(input_peak.load()); }
float SessionStats::output_peak_value() const { return std::bit_cast<float>(output_peak.load()); }

void atomic_max(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
  std::uint64_t current = slot.load(std::memory_order_relaxed);
  while (value > current && !slot.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// Compares bit patterns as unsigned integers. For non-negative floats such as peak_of's results,
// this order matches numeric order. A failed compare_exchange reloads current, and the loop stops
// once the stored value is not smaller.
void atomic_peak(std::atomic<std::uint32_t>& slot, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t current = slot.load(std::memory_order_relaxed);
  while (bits > current && !slot.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
  }
}

// An empty span gives 0.
float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float x : samples) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;  // false for NaN
  }
  return peak;
}

// Seconds since base in timeline samples: at 48000 per second, 0.5 s gives 24000. NaN gives 0, and
// results outside int64 saturate instead of overflowing the cast.
std::int64_t timeline_position(double time, double base) {
  const double scaled = (time - base) * static_cast<double>(kTimelineRate);
  if (std::isnan(scaled)) return 0;
  const double rounded = std::round(scaled);  // halves away from zero
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// ---- The processing thread ----------------------------------------------------------------------

namespace {

constexpr std::string_view kTarget = "qm_win::session";

using Clock = std::chrono::steady_clock;

// A negative interval counts as zero.
std::uint64_t elapsed_ns(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

}  // namespace

// Runs until the channel is empty and closed, or until echo cancellation fails. It then releases
// the receiver, so later sends fail and the leftovers are freed.
void processing_thread(ProcessingInput input) {
  MmcssGuard guard = register_realtime_thread(MmcssTask::Audio);
  auto last_report = Clock::now();
  std::optional<double> base_time;
  // The thread's working buffers, kept from chunk to chunk.
  std::vector<float> echo_block;
  std::vector<float> out;
  echo_block.reserve(4 * kQueueTrimAbove);
  out.reserve(4 * kQueueTrimAbove);
  qm_core::log::FixedText report;

  SessionStats& stats = *input.stats;
  double captured = 0.0;  // the end of the newest microphone audio received, on the capture clock
  while (auto received = input.receiver.receive()) {
    CaptureChunk& chunk = *received;
    const auto t0 = Clock::now();
    const bool is_mic = chunk.kind == ChunkKind::Microphone;
    if (is_mic && std::isfinite(chunk.time))
      captured = chunk.time + static_cast<double>(chunk.samples.size()) / static_cast<double>(kTimelineRate);

    std::span<const float> block;
    // Without echo cancellation only microphone chunks are processed; reference chunks are just
    // recycled.
    if (!input.echo) {
      if (is_mic) block = chunk.samples;
    } else {
      // The first chunk's time is the origin of every later timeline position.
      if (!base_time) base_time = chunk.time;
      const std::int64_t position = timeline_position(chunk.time, *base_time);
      auto pushed = is_mic ? input.echo->push_mic(chunk.samples, kTimelineRate, position)
                           : input.echo->push_reference(chunk.samples, kTimelineRate, position);
      // processed starts as the push result and is replaced by process() only if the push
      // succeeded, so one check covers both failures.
      std::expected<void, qm_core::EchoError> processed = pushed;
      if (pushed) processed = input.echo->process(echo_block);
      if (!processed) {
        stats.set_error("echo cancellation interrupted: " + processed.error().display());
        break;
      }
      block = echo_block;
    }

    if (!block.empty()) {
      input.pipeline->process(block, out);
      stats.processed_samples.fetch_add(block.size(), std::memory_order_relaxed);
      atomic_peak(stats.input_peak, peak_of(block));
      atomic_peak(stats.output_peak, peak_of(out));
      // Every queue gets the same output. Trimming right after the push bounds its length, and
      // what it removes counts as dropped.
      for (const auto& queue : input.queues) {
        queue->push(out);
        if (captured > 0.0) queue->mark_captured(captured);
        const std::size_t removed = queue->trim(kQueueTrimAbove, kQueueKeep);
        if (removed > 0) stats.dropped_samples.fetch_add(removed, std::memory_order_relaxed);
      }
    }

    if (is_mic) stats.blocks.fetch_add(1, std::memory_order_relaxed);
    if (is_mic || !block.empty()) {
      const std::uint64_t elapsed = elapsed_ns(t0, Clock::now());
      stats.processing_ns_total.fetch_add(elapsed, std::memory_order_relaxed);
      atomic_max(stats.processing_ns_max, elapsed);
    }

    const auto now = Clock::now();
    // The first check keeps a clock that went backwards from producing a negative interval.
    if (now >= last_report && now - last_report >= std::chrono::duration<double>(kLevelReportSeconds)) {
      last_report = now;
      // Posted, not written: the writer thread takes them to the log.
      report.clear();
      if (input.pipeline->report_to(report)) qm_core::log::post(qm_core::log::Level::Info, kTarget, report.view());
      if (input.echo) {
        report.clear();
        input.echo->levels_report_to(report);
        qm_core::log::post(qm_core::log::Level::Info, kTarget, report.view());
      }
    }

    // Hands the sample buffer back to the pool for a sender to reuse.
    input.receiver.recycle(std::move(chunk.samples));
  }

  input.receiver.release();
  guard.drop();
}

}  // namespace qm_win
