/*
 * These tests cover three pieces: the bounded capture channel that carries microphone and
 * reference chunks, the render queues that the processing thread fills, and `processing_thread`
 * itself. `Rig` sends every chunk before the thread starts and then releases the sender. The
 * thread therefore drains the whole list, sees the channel close, and returns, after which the
 * queues and the shared `SessionStats` can be read. Echo cases use the fake AEC3 canceller, and
 * `FakeCanceller::fail_next` makes it fail on demand. The threaded cases check two things: that
 * trimming while another thread pops accounts for every sample, and that level reports are written
 * by the log writer thread.
 */
#include "qm-win/processing.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "qm-core/log.hpp"
#include "qm-core/testing/fake_aec3.hpp"
#include "qm-core/thread.hpp"

namespace qm_win {
namespace {

using qm_core::testing::FakeCanceller;
using qm_core::testing::kFakeAec3;

// A quiet NaN, used to check that peak measurement skips it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives each sample a distinct value, so any reordering or change of samples breaks an equality
// check. For example, `ramp(0.1f, 480)` runs from 0.1 to about 0.1479.
std::vector<float> ramp(float start, std::size_t n, float step = 1e-4f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = start + step * static_cast<float>(i);
  return out;
}

CaptureChunk mic(std::vector<float> samples, double time = 0.0) {
  return CaptureChunk{ChunkKind::Microphone, std::move(samples), time};
}
CaptureChunk ref(std::vector<float> samples, double time = 0.0) {
  return CaptureChunk{ChunkKind::Reference, std::move(samples), time};
}

// Sizes the buffer to `len()`, then shrinks it to the count `pop_into` actually returned.
std::vector<float> drain(RenderQueue& queue) {
  std::vector<float> out(queue.len());
  out.resize(queue.pop_into(out.data(), out.size()));
  return out;
}

// A processing thread fed with a fixed list of chunks: they are all queued, the sending end is
// released, and the thread runs until the channel is closed.
struct Rig {
  std::vector<std::shared_ptr<RenderQueue>> queues;
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();

  explicit Rig(std::size_t outputs = 1) {
    for (std::size_t i = 0; i < outputs; ++i) queues.push_back(std::make_shared<RenderQueue>());
  }

  // A failed ASSERT here only returns from `run`. Every chunk must fit in
  // `kCaptureChannelCapacity`, because all of them are sent before any is received.
  void run(std::vector<CaptureChunk> chunks, bool with_echo) {
    ChunkChannel channel = capture_channel(kCaptureChannelCapacity);
    for (auto& chunk : chunks) ASSERT_TRUE(channel.sender.try_send(chunk));
    channel.sender.release();
    std::optional<qm_core::EchoCanceller> echo;
    if (with_echo) {
      auto created = qm_core::EchoCanceller::create(kFakeAec3);
      ASSERT_TRUE(created.has_value());
      echo.emplace(*std::move(created));
    }
    ProcessingInput input{std::move(channel.receiver), std::move(echo),
                          std::make_unique<qm_core::Pipeline>(nullptr, 48000.0, 48000.0), queues, stats};
    // The input is moved into a `shared_ptr`, so the lambda holds only a pointer. The thread then
    // moves the input on into `processing_thread`.
    auto thread = qm_core::start_thread("qm-process", [input = std::make_shared<ProcessingInput>(std::move(input))] {
      processing_thread(std::move(*input));
    });
    ASSERT_TRUE(thread.has_value());
    // Joining makes the queues and stats final before the test reads them.
    thread->join();
  }
};

TEST(CaptureChannel, SendsWithoutBlockingAndClosesWithItsLastSender) {
  ChunkChannel channel = capture_channel(3);
  // A copy counts as a second sender, so the channel stays open until both copies are released.
  ChunkSender second = channel.sender;
  for (int i = 0; i < 3; ++i) {
    CaptureChunk chunk = mic({float(i)});
    EXPECT_TRUE(second.try_send(chunk));
  }
  CaptureChunk extra = mic({9.0f});
  // Capacity is 3, so the fourth send is refused.
  EXPECT_FALSE(channel.sender.try_send(extra)) << "full";
  EXPECT_EQ(extra.samples, std::vector<float>{9.0f}) << "a refused chunk stays with its sender";

  channel.sender.release();
  second.release();
  // Closed, yet what was queued still arrives, in order.
  for (int i = 0; i < 3; ++i) {
    auto got = channel.receiver.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->samples, std::vector<float>{float(i)});
  }
  // All three chunks have been received and every sender is released, so `receive` reports the
  // end.
  EXPECT_FALSE(channel.receiver.receive().has_value());
}

TEST(CaptureChannel, ASendAfterTheReceiverIsGoneFails) {
  ChunkChannel channel = capture_channel(8);
  channel.receiver.release();
  CaptureChunk chunk = mic({1.0f});
  EXPECT_FALSE(channel.sender.try_send(chunk));
}

TEST(CaptureChannel, AReceiveWaitsForTheLastSender) {
  ChunkChannel channel = capture_channel(8);
  // The only sender moves to the other thread. The first `receive` blocks until that thread's
  // chunk arrives, and the second returns nothing only after `release`.
  auto sender = std::make_shared<ChunkSender>(std::move(channel.sender));
  auto thread = qm_core::start_thread("qm-test", [sender] {
    CaptureChunk chunk = mic({4.0f});
    (void)sender->try_send(chunk);
    sender->release();
  });
  ASSERT_TRUE(thread.has_value());
  auto got = channel.receiver.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->samples, std::vector<float>{4.0f});
  EXPECT_FALSE(channel.receiver.receive().has_value());
  thread->join();
}

TEST(CaptureChannel, UsedBuffersComeBackWithTheirStorage) {
  ChunkChannel channel = capture_channel(8);
  // The storage recycled here is handed out again by the next `take_buffer`, even for a smaller
  // request. It comes back with size 0, so the caller fills it from the start.
  std::vector<float> buffer = channel.sender.take_buffer(480);
  EXPECT_GE(buffer.capacity(), 480u);
  const float* storage = buffer.data();
  channel.receiver.recycle(std::move(buffer));
  std::vector<float> again = channel.sender.take_buffer(100);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
}

TEST(RenderQueue, PopsOldestFirstAndAPoisonedQueueIsInert) {
  RenderQueue queue;
  queue.push(std::vector<float>{1, 2, 3, 4, 5});
  float out[3] = {};
  // Five samples pushed and three popped return 1, 2, 3. The next pop of three gets only 4 and 5.
  EXPECT_EQ(queue.pop_into(out, 3), 3u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[2], 3.0f);
  EXPECT_EQ(queue.len(), 2u);
  EXPECT_EQ(queue.pop_into(out, 3), 2u);
  EXPECT_EQ(out[1], 5.0f);

  queue.push(std::vector<float>(7000, 0.5f));
  // Once poisoned, the queue drops what it held, ignores later pushes, and trims nothing.
  queue.poison();
  EXPECT_EQ(queue.len(), 0u);
  EXPECT_EQ(queue.pop_into(out, 3), 0u);
  queue.push(std::vector<float>{1});
  EXPECT_EQ(queue.trim(kQueueTrimAbove, kQueueKeep), 0u);
  EXPECT_EQ(queue.len(), 0u);
}

TEST(RenderQueue, TrimKeepsTheNewestSamplesAndCountsExactlyWhatItRemoved) {
  struct Case {
    std::size_t length;
    std::size_t removed;
  } cases[] = {{0, 0}, {1920, 0}, {5760, 0}, {5761, 3841}, {48000, 46080}};
  for (const auto& c : cases) {
    RenderQueue queue;
    std::vector<float> samples(c.length);
    std::iota(samples.begin(), samples.end(), 0.0f);
    queue.push(samples);
    EXPECT_EQ(queue.trim(kQueueTrimAbove, kQueueKeep), c.removed) << c.length;
    EXPECT_EQ(queue.len(), c.length - c.removed);
    if (c.removed > 0) {
      float first = -1;
      queue.pop_into(&first, 1);
      EXPECT_EQ(first, float(c.length - kQueueKeep)) << "the newest 1920 stay";
    }
  }
}

TEST(RenderQueue, KeepsTheOrderAcrossGrowthAndWrapAround) {
  RenderQueue queue;
  float next_in = 0;
  float next_out = 0;
  std::vector<float> out(700);
  // Every seventh round pushes 5000 samples and the others push 1000, while pops take 700 or 300,
  // so the queue keeps growing and its storage wraps. The 29 large rounds and 171 small ones total
  // 316000 samples. That is below 2^24, so the float counters stay exact.
  for (int round = 0; round < 200; ++round) {
    std::vector<float> in(round % 7 == 0 ? 5000 : 1000);
    for (float& v : in) v = next_in++;
    queue.push(in);
    const std::size_t got = queue.pop_into(out.data(), round % 3 == 0 ? 700 : 300);
    for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++);
  }
  // Drains what is left, then checks that every sample pushed came out once.
  while (const std::size_t got = queue.pop_into(out.data(), out.size())) {
    for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++);
  }
  EXPECT_EQ(next_out, next_in);
}

TEST(RenderQueue, TrimUnderConcurrentPopsNeverCountsPoppedSamplesAsDropped) {
  // The render thread pops while the queue is trimmed: every sample is either popped, removed by a
  // trim (and counted) or still queued, never both.
  auto queue = std::make_shared<RenderQueue>();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> popped{0};
  auto reader = qm_core::start_thread("qm-test", [&] {
    float buffer[64];
    while (!done.load()) popped += queue->pop_into(buffer, 64);
  });
  ASSERT_TRUE(reader.has_value());
  std::uint64_t pushed = 0;
  std::uint64_t removed = 0;
  const std::vector<float> chunk(480, 0.25f);
  // This makes 20000 pushes of 480 samples, each followed by a trim, while the reader pops 64
  // samples at a time.
  for (int i = 0; i < 20000; ++i) {
    queue->push(chunk);
    pushed += chunk.size();
    removed += queue->trim(kQueueTrimAbove, kQueueKeep);
  }
  done = true;
  reader->join();
  // The reader has joined, so `len()` is stable, and each sample falls into exactly one of the
  // three counts.
  EXPECT_EQ(pushed, popped.load() + removed + queue->len());
}

TEST(Processing, TimelinePositionsRoundHalvesAwayFromZeroAndSaturate) {
  struct Case {
    double time;
    double base;
    std::int64_t position;
  } cases[] = {
      {0.0, 0.0, 0},
      {10.010, 10.0, 480},
      {2.5 / 48000.0, 0.0, 3},
      {-2.5 / 48000.0, 0.0, -3},
      {9.99, 10.0, -480},
      {1e300, 0.0, std::numeric_limits<std::int64_t>::max()},
      {-1e300, 0.0, std::numeric_limits<std::int64_t>::min()},
      {std::nan(""), 0.0, 0},
      {std::numeric_limits<double>::infinity(), 0.0, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(timeline_position(c.time, c.base), c.position) << c.time;
}

TEST(Processing, PeaksSkipNaNAndMergeAsTheLargest) {
  struct Case {
    std::vector<float> samples;
    float peak;
  } cases[] = {
      {{}, 0.0f}, {{kNaN, kNaN}, 0.0f}, {{0.25f, -1.5f, kNaN}, 1.5f}, {{1.5f}, 1.5f}, {{-0.5f, 0.0f}, 0.5f},
  };
  for (const auto& c : cases) EXPECT_EQ(peak_of(c.samples), c.peak);

  SessionStats stats;
  // `atomic_peak` keeps the largest value offered, so the later 0.25 and 0.0 do not lower 1.5.
  for (float v : {0.5f, 0.25f, 1.5f, 0.0f}) atomic_peak(stats.input_peak, v);
  EXPECT_EQ(stats.input_peak_value(), 1.5f);
  std::atomic<std::uint64_t> max{3};
  atomic_max(max, 2);
  atomic_max(max, 7);
  EXPECT_EQ(max.load(), 7u);
}

TEST(Processing, WithoutEchoReferenceChunksAreDiscardedAndMicrophoneChunksPassUnchanged) {
  Rig rig(2);
  const auto a = ramp(0.1f, 480);
  const auto b = ramp(-0.2f, 480);
  // The first microphone chunk has a NaN time and still passes through. Without echo cancellation
  // the reference chunk is dropped. Both peaks come out as 0.2: b starts at −0.2, which is larger
  // in magnitude than a's highest value of about 0.1479.
  rig.run({mic(a, std::nan("")), ref(ramp(0.9f, 480), 1.0), mic(b, 5.0)}, false);
  std::vector<float> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  for (auto& queue : rig.queues) EXPECT_EQ(drain(*queue), expected) << "every output gets the same audio";
  EXPECT_EQ(rig.stats->blocks.load(), 2u) << "reference chunks are not counted";
  EXPECT_FLOAT_EQ(rig.stats->input_peak_value(), std::fabs(-0.2f));
  EXPECT_FLOAT_EQ(rig.stats->output_peak_value(), std::fabs(-0.2f));
  EXPECT_EQ(rig.stats->dropped_samples.load(), 0u);
  EXPECT_FALSE(rig.stats->error_text().has_value());
}

TEST(Processing, ASessionWithoutOutputsStillRunsThePipelineAndThePeaks) {
  // With no outputs, the block is still counted and its peaks still measured.
  Rig rig(0);
  rig.run({mic({0.5f, -0.75f})}, false);
  EXPECT_EQ(rig.stats->blocks.load(), 1u);
  EXPECT_EQ(rig.stats->input_peak_value(), 0.75f);
  EXPECT_EQ(rig.stats->output_peak_value(), 0.75f);
}

TEST(Processing, OverfullQueuesAreTrimmedAndTheCutIsCountedAsDropped) {
  struct Case {
    std::size_t chunk;
    int chunks;
    std::size_t left;
    std::uint64_t dropped;
  } cases[] = {
      {5760, 1, 5760, 0},
      {5761, 1, 1920, 3841},
      {480, 12, 5760, 0},
      {480, 13, 1920, 6240 - 1920},
  };
  for (const auto& c : cases) {
    Rig rig(2);
    std::vector<CaptureChunk> chunks;
    for (int i = 0; i < c.chunks; ++i) chunks.push_back(mic(std::vector<float>(c.chunk, 0.1f)));
    rig.run(std::move(chunks), false);
    for (auto& queue : rig.queues) EXPECT_EQ(queue->len(), c.left) << c.chunk << " x " << c.chunks;
    EXPECT_EQ(rig.stats->dropped_samples.load(), 2 * c.dropped) << "both queues count";
  }
}

TEST(Processing, WithEchoTheMicrophoneIsPairedWithTheReferenceOfTheSameMoment) {
  // The fake canceller gives mic - reference. The reference starts 10 ms before the microphone;
  // both carry the same ramp shifted by their time, so matching pairs cancel to 0.
  auto signal = [](std::int64_t start, std::size_t n) {
    std::vector<float> v(n);
    // Each value depends on its absolute sample index. A reference chunk and a microphone chunk
    // with the same time therefore hold the same samples.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(start + std::int64_t(i)) * 1e-5f;
    return v;
  };
  Rig rig(1);
  std::vector<CaptureChunk> chunks;
  const double t0 = 100.0;
  // This reference at t0 has no microphone partner. Each of the four later pairs cancels to zero,
  // giving 4 × 480 output samples.
  chunks.push_back(ref(signal(0, 480), t0));
  for (int i = 0; i < 4; ++i) {
    chunks.push_back(ref(signal(480 * (i + 1), 480), t0 + 0.01 * (i + 1)));
    chunks.push_back(mic(signal(480 * (i + 1), 480), t0 + 0.01 * (i + 1)));
  }
  rig.run(std::move(chunks), true);
  const auto out = drain(*rig.queues[0]);
  ASSERT_EQ(out.size(), 4u * 480u);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(rig.stats->blocks.load(), 4u);
  EXPECT_FALSE(rig.stats->error_text().has_value());
}

TEST(Processing, MicrophoneChunksWaitingForTheirReferenceCountAndAReferenceReleasesThem) {
  Rig rig(1);
  // Microphone first: no reference yet, so its block is empty; the reference then releases it.
  rig.run({mic(std::vector<float>(480, 0.5f), 1.0), ref(std::vector<float>(480, 0.25f), 1.0)}, true);
  EXPECT_EQ(rig.stats->blocks.load(), 1u) << "the empty block still counts; the reference does not";
  EXPECT_EQ(rig.stats->processed_samples.load(), 480u) << "the reference ran the engine on the waiting audio";
  const auto out = drain(*rig.queues[0]);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[0], 0.25f);
}

TEST(Processing, EchoFailuresEndTheThreadWithTheFirstTextOnly) {
  struct Case {
    const char* name;
    std::int32_t fail_code;
    std::vector<CaptureChunk> (*chunks)();
    std::string text;
  } cases[] = {
      {"reference stopped", 0,
       [] {
         // One reference is followed by 22 microphone chunks, 10 ms apart, with no further
         // reference.
         std::vector<CaptureChunk> v{ref(std::vector<float>(480, 0.0f), 0.0)};
         for (int i = 0; i < 22; ++i) v.push_back(mic(std::vector<float>(480, 0.1f), 0.01 * (i + 1)));
         return v;
       },
       "echo cancellation interrupted: Speaker reference capture stopped. Check the speaker output, then "
       "restart Quellmark."},
      {"canceller failed", -3,
       [] {
         return std::vector<CaptureChunk>{ref(std::vector<float>(960, 0.0f), 0.0), mic(std::vector<float>(480, 0.1f), 0.0),
                                          mic(std::vector<float>(480, 0.1f), 0.01)};
       },
       "echo cancellation interrupted: Echo cancellation failed (-3)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1);
    // `rig` only checks that the first error is kept. `fresh` runs the failing session.
    rig.stats->set_error("earlier");
    Rig fresh(1);
    // `fail_next` is set before the run so that the canceller fails during it.
    FakeCanceller::fail_next = c.fail_code;
    fresh.run(c.chunks(), true);
    EXPECT_EQ(fresh.stats->error_text(), c.text);
    rig.stats->set_error(c.text);
    EXPECT_EQ(rig.stats->error_text(), "earlier") << "the first error wins";
    // Nothing after the failing chunk was processed.
    EXPECT_LE(drain(*fresh.queues[0]).size(), 9600u);
  }
}

TEST(Processing, NoLevelReportBeforeFiveSeconds) {
  qm_core::log::ScopedCapture capture;
  Rig rig(1);
  // Two blocks are 20 ms of audio, far short of the five-second report interval, so nothing is
  // logged.
  rig.run({mic(std::vector<float>(480, 0.1f)), mic(std::vector<float>(480, 0.1f))}, true);
  EXPECT_TRUE(capture.sink().lines().empty());
}

// The thread's periodic report reaches the log, written by the log's writer thread: the processing
// thread itself takes no logging lock and writes no file.
TEST(Processing, LevelReportIsPostedAndWrittenByTheLogWriter) {
  // Records the name of the thread that writes each message. The mutex is needed because the log
  // writer appends while the test reads.
  class NamedSink final : public qm_core::log::Sink {
   public:
    bool enabled(qm_core::log::Level, std::string_view) const override { return true; }
    void write(const qm_core::log::Record& record) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(std::string(qm_core::current_thread_name()), std::string(record.message));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  auto sink = std::make_shared<NamedSink>();
  // `set_sink` returns the sink it replaces; that sink is restored once the lines are collected.
  auto previous = qm_core::log::set_sink(sink);
  Rig rig(1);
  // The channel is fed by hand here rather than through `Rig`, so a delay can fall between the two
  // chunks.
  ChunkChannel channel = capture_channel(kCaptureChannelCapacity);
  auto created = qm_core::EchoCanceller::create(kFakeAec3);
  ASSERT_TRUE(created.has_value());
  ProcessingInput input{std::move(channel.receiver), *std::move(created),
                        std::make_unique<qm_core::Pipeline>(nullptr, 48000.0, 48000.0), rig.queues, rig.stats};
  auto thread = qm_core::start_thread("qm-process", [input = std::make_shared<ProcessingInput>(std::move(input))] {
    processing_thread(std::move(*input));
  });
  ASSERT_TRUE(thread.has_value());
  CaptureChunk first = mic(std::vector<float>(480, 0.1f), 0.0);
  ASSERT_TRUE(channel.sender.try_send(first));
  // The second chunk arrives more than five seconds after the first, which triggers one level
  // report.
  std::this_thread::sleep_for(std::chrono::milliseconds(5100));
  CaptureChunk second = mic(std::vector<float>(480, 0.1f), 0.01);
  ASSERT_TRUE(channel.sender.try_send(second));
  channel.sender.release();
  thread->join();
  std::vector<std::pair<std::string, std::string>> lines;
  // Logging is asynchronous, so the test polls for up to 2 seconds (200 × 10 ms) for the writer to
  // deliver the line.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(sink->mutex);
      lines = sink->lines;
    }
    if (!lines.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  qm_core::log::set_sink(previous);
  ASSERT_EQ(lines.size(), 1u);
  // The line was written by the log writer thread, not by `qm-process`.
  EXPECT_EQ(lines[0].first, "qm-log");
  EXPECT_EQ(lines[0].second.rfind("AEC3 levels while speaking: speech ", 0), 0u) << lines[0].second;
}

}  // namespace
}  // namespace qm_win
