#include "qm-win/streams.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sim_session_fixture.hpp"

namespace qm_win {
namespace {

using sim::Call;
using sim::SimPacket;

class StreamsTest : public testing::SimMachine {
 protected:
  // One stream on the cable (render) or the microphone (capture); its error slot.
  struct OneStream {
    ChunkChannel channel = capture_channel(8);
    std::optional<OutputStream> output;
    std::optional<CaptureStream> capture;
    std::shared_ptr<ErrorSlot> error;
  };
  static void open_one(bool render, OneStream& one) {
    if (render) {
      auto s = open_output("cable", 48000, 30, std::make_shared<RenderQueue>());
      ASSERT_TRUE(s.has_value());
      one.output.emplace(*std::move(s));
      one.error = one.output->error;
    } else {
      auto s = open_capture("mic", CaptureOptions{}, std::move(one.channel.sender));
      ASSERT_TRUE(s.has_value());
      one.capture.emplace(*std::move(s));
      one.error = one.capture->error;
    }
  }
  // A call under way on the cable's 480-frame device: its first audio written, played and topped up from
  // the queue, which is now empty; the device holds its cushion, 320 frames.
  void under_way(RenderQueue& queue) {
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 320; }));
    queue.push(std::vector<float>(480, 0.5f));
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 480 && queue.len() == 320; }));
    sim->take_rendered(u"cable", 480);
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 320 && queue.len() == 0; }));
  }
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST_F(StreamsTest, CapturePacketsBecomeChunksWithTheirSamplesAndTimes) {
  const double clock = static_cast<double>(sim->device_clock()) * 1e-7;
  struct Expected {
    std::vector<float> samples;
    double time;
  };
  struct Case {
    const char* name;
    std::vector<SimPacket> packets;
    std::vector<Expected> chunks;
  } cases[] = {
      {"stamped", {{{0.1f, 0.2f}, 0, 20'000'000, false}}, {{{0.1f, 0.2f}, 2.0}}},
      {"silent flag", {{{0.1f, 0.2f, 0.3f}, layer::AUDCLNT_BUFFERFLAGS_SILENT, 20'000'000, false}}, {{{0, 0, 0}, 2.0}}},
      {"null data", {{{0.1f, 0.2f}, 0, 20'000'000, true}}, {{{0, 0}, 2.0}}},
      {"first without a timestamp: it ends now",
       {{std::vector<float>(480, 0.5f), 0, 0, false}},
       {{std::vector<float>(480, 0.5f), clock - 0.01}}},
      {"first with a timestamp error",
       {{std::vector<float>(480, 0.5f), layer::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 30'000'000, false}},
       {{std::vector<float>(480, 0.5f), clock - 0.01}}},
      {"later without a timestamp: right after the previous",
       {{std::vector<float>(480, 0.1f), 0, 30'000'000, false}, {{0.2f}, 0, 0, false},
        {{0.3f}, layer::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 99'000'000, false}},
       {{std::vector<float>(480, 0.1f), 3.0}, {{0.2f}, 3.01}, {{0.3f}, 3.01 + 1.0 / 48000}}},
      {"a gap keeps its stamps", {{{0.1f}, 0, 10'000'000, false}, {{0.2f}, 0, 15'000'000, false}},
       {{{0.1f}, 1.0}, {{0.2f}, 1.5}}},
      {"samples that are not finite", {{{kNaN, 0.5f, INFINITY, -INFINITY}, 0, 10'000'000, false}},
       {{{0, 0.5f, 0, 0}, 1.0}}},
      {"a packet without frames sends nothing",
       {{{}, 0, 10'000'000, false}, {{0.25f}, 0, 20'000'000, false}},
       {{{0.25f}, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkChannel channel = capture_channel(kCaptureChannelCapacity);
    auto stats = std::make_shared<SessionStats>();
    auto stream = open_capture("mic", CaptureOptions{ChunkKind::Microphone, stats}, std::move(channel.sender));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    for (const auto& packet : c.packets) ASSERT_EQ(sim->push_capture(u"mic", packet), 1u);
    for (const auto& want : c.chunks) {
      auto chunk = channel.receiver.receive();
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(chunk->kind, ChunkKind::Microphone);
      EXPECT_EQ(chunk->samples, want.samples);
      EXPECT_NEAR(chunk->time, want.time, 1e-9);
    }
    stream->stop_and_join();
    EXPECT_FALSE(channel.receiver.receive().has_value()) << "no further chunk, and the sending end is gone";
    EXPECT_EQ(stats->dropped_samples.load(), 0u);
    EXPECT_FALSE(stream->error->get().has_value());
  }
}

TEST_F(StreamsTest, RefusedMicrophoneSendsAreCountedAsDropped) {
  ChunkChannel channel = capture_channel(2);
  auto stats = std::make_shared<SessionStats>();
  auto stream = open_capture("mic", CaptureOptions{ChunkKind::Microphone, stats}, std::move(channel.sender));
  ASSERT_TRUE(stream.has_value());
  channel.receiver.release();  // the processing thread has gone
  for (int i = 0; i < 3; ++i) push_mic(std::vector<float>(480, 0.1f));
  EXPECT_TRUE(eventually([&] { return stats->dropped_samples.load() == 3 * 480; }));
  EXPECT_FALSE(stream->error->get().has_value()) << "capture goes on";
}

// Audio a device lost before a packet (a capture buffer that overflowed) is marked by the packet's
// discontinuity flag and its position: the microphone counts it as dropped, the loopback does not.
TEST_F(StreamsTest, AudioLostBeforeAPacketIsCountedAsDroppedFromItsPosition) {
  ChunkChannel channel = capture_channel(16);
  auto stats = std::make_shared<SessionStats>();
  auto stream = open_capture("mic", CaptureOptions{ChunkKind::Microphone, stats}, std::move(channel.sender));
  ASSERT_TRUE(stream.has_value());
  auto packet = [&](std::uint32_t flags, std::uint64_t lost) {
    sim->advance_clock(lost * 10'000'000ull / 48'000);
    sim->push_capture(u"mic", sim::SimPacket{std::vector<float>(480, 0.1f), flags, sim->device_clock(), false, lost});
    sim->advance_clock(480 * 10'000'000ull / 48'000);
  };
  packet(0, 0);
  packet(layer::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 4800);  // 100 ms lost
  packet(0, 0);
  std::vector<double> times;
  while (times.size() < 3) {
    auto chunk = channel.receiver.receive();
    ASSERT_TRUE(chunk.has_value());
    times.push_back(chunk->time);
  }
  EXPECT_EQ(stats->dropped_samples.load(), 4800u);
  // The packet after the gap keeps its own time: 110 ms after the first.
  EXPECT_NEAR(times[1] - times[0], 0.110, 1e-4);
  EXPECT_NEAR(times[2] - times[1], 0.010, 1e-4);
}

TEST_F(StreamsTest, LostDevicesAndFailedCallsEndTheThreadWithTheLabelledText) {
  struct Case {
    const char* name;
    bool render;
    Call call;
    layer::HResult code;
    std::string text;
  } cases[] = {
      {"microphone lost", false, Call::GetNextPacketSize, layer::AUDCLNT_E_DEVICE_INVALIDATED,
       "microphone capture: the device was removed or reconfigured"},
      {"microphone buffer", false, Call::CaptureGetBuffer, layer::E_UNEXPECTED,
       "microphone capture: Catastrophic failure (0x8000FFFF)"},
      {"output lost", true, Call::GetCurrentPadding, layer::AUDCLNT_E_DEVICE_INVALIDATED,
       "output: the device was removed or reconfigured"},
      {"output buffer", true, Call::RenderGetBuffer, layer::E_UNEXPECTED, "output: Catastrophic failure (0x8000FFFF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->endpoint(c.render ? u"cable" : u"mic").failures.set(c.call, sim::Failure{c.code});
    OneStream one;
    ASSERT_NO_FATAL_FAILURE(open_one(c.render, one));
    if (!c.render) push_mic({0.1f});
    EXPECT_TRUE(eventually([&] { return one.error->get().has_value(); }));
    EXPECT_EQ(one.error->get(), c.text);
    EXPECT_TRUE(eventually([&] { return sim->running_threads() == 0; })) << "the thread ended by itself";
    sim->endpoint(c.render ? u"cable" : u"mic").failures.clear(c.call);
  }
}

TEST_F(StreamsTest, AFailedEventWaitEndsTheThreadInsteadOfSpinning) {
  struct Case {
    const char* name;
    bool render;
    std::string text;
  } cases[] = {
      {"render", true, "output: Access is denied. (0x80070005)"},
      {"capture", false, "microphone capture: Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->failures().set(Call::EventWait, sim::Failure{layer::E_UNEXPECTED, layer::ERROR_ACCESS_DENIED});
    OneStream one;
    ASSERT_NO_FATAL_FAILURE(open_one(c.render, one));
    EXPECT_TRUE(eventually([&] { return sim->running_threads() == 0; }));
    EXPECT_EQ(one.error->get(), c.text);
    sim->failures().clear(Call::EventWait);
  }
}

// The render thread's rule for one wake, on a 480-frame device with a cushion of 320: silence to the
// cushion until the first real sample; afterwards real samples only, and silence only to keep a device
// that would run dry at its low water (80 frames), counted as underrun. A device that keeps time plays
// its own silence when dry: it gets silence only once it holds nothing at all.
TEST(RenderFill, SilenceOnlyWhereTheDeviceWouldRunDry) {
  struct Case {
    const char* what;
    std::uint32_t queued, got;
    bool started;
    RenderFill want;
    RenderFill keeping_time;
  };
  const Case cases[] = {
      {"not started, empty device", 0, 0, false, {320, 0}, {320, 0}},
      {"not started, device partly full", 100, 0, false, {220, 0}, {220, 0}},
      {"not started, device at the cushion", 320, 0, false, {0, 0}, {0, 0}},
      {"first real samples below half", 0, 100, true, {0, 0}, {0, 0}},
      {"started, device holds enough", 100, 0, true, {0, 0}, {0, 0}},
      {"started, device at low water", 80, 0, true, {0, 0}, {0, 0}},
      {"started, device below low water, nothing queued", 30, 0, true, {50, 50}, {0, 0}},
      {"started, dry device, a few real samples", 0, 20, true, {60, 60}, {0, 0}},
      {"started, dry device, nothing", 0, 0, true, {80, 80}, {80, 80}},
      {"started, full device", 470, 10, true, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    for (const bool keeps_time : {false, true}) {
      const RenderFill got = render_fill(RenderDevice{480, 320, keeps_time}, c.queued, c.got, c.started);
      const RenderFill& want = keeps_time ? c.keeping_time : c.want;
      EXPECT_EQ(got.silence, want.silence) << c.what << (keeps_time ? ", keeping time" : "");
      EXPECT_EQ(got.underrun, want.underrun) << c.what << (keeps_time ? ", keeping time" : "");
    }
  }
}

// A request of the device wakes the render thread exactly where, with nothing in its queue, it has silence
// to write: at no level where it would write nothing, and at every level where it would.
TEST(RenderWakeLevel, ExactlyWhereTheThreadWouldWriteSilence) {
  for (const bool keeps_time : {false, true}) {
    for (const bool started : {false, true}) {
      const RenderDevice device{480, 320, keeps_time};
      const std::uint32_t level = render_wake_level(device, started);
      for (std::uint32_t queued = 0; queued <= 480; ++queued)
        EXPECT_EQ(queued < level, render_fill(device, queued, 0, started).silence > 0)
            << queued << " frames held" << (keeps_time ? ", keeping time" : "") << (started ? ", started" : "");
    }
  }
}

// Silence ahead of the first real audio, on a 480-frame device with a cushion of 320: the audio lands
// behind the whole cushion whatever the device still holds; nothing before any audio waits or once the
// first was written.
TEST(RenderLead, TheFirstAudioLandsBehindTheWholeCushion) {
  struct Case {
    const char* what;
    std::uint32_t queued;
    std::size_t waiting;
    bool started;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"the device played most of its silence", 20, 480, false, 300},
      {"the device dry", 0, 100, false, 320},
      {"the device at the cushion", 320, 480, false, 0},
      {"the device above the cushion", 400, 480, false, 0},
      {"nothing waits yet", 20, 0, false, 0},
      {"audio was written before", 20, 480, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_lead(RenderDevice{480, 320, true}, c.queued, c.waiting, c.started), c.want) << c.what;
}

// The call's first audio comes when the device has played most of the silence it was last topped up
// with: it is written behind a whole cushion, so the first piece that comes late finds the device still
// playing, not dry.
TEST_F(StreamsTest, TheFirstAudioIsWrittenBehindAWholeCushionOfSilence) {
  auto queue = std::make_shared<RenderQueue>();
  auto stream = open_output("cable", 48000, 10, queue);  // 480 frames, cushion 320, low water 80
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 320; }));
  // The device plays 300 frames of its silence without asking for more; then the first audio comes.
  sim->take_rendered(u"cable", 300, false);
  queue->push(std::vector<float>(100, 0.5f));
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 420; }))
      << "device " << sim->rendered_frames(u"cable");
  // The next piece is 250 frames late: the device still has audio to play when it comes.
  (void)sim->take_rendered(u"cable", 350, false);
  EXPECT_EQ(sim->rendered_frames(u"cable"), 70u) << "the device ran dry before the next piece";
  queue->push(std::vector<float>(100, 0.25f));
  ASSERT_TRUE(eventually([&] { return queue->len() == 0; }));
  // Played out without asking for more: a request now would find the device dry and pad it.
  const auto played = sim->take_rendered(u"cable", sim->rendered_frames(u"cable"), false);
  EXPECT_EQ(std::count(played.begin(), played.end(), 0.5f), 70);
  EXPECT_EQ(std::count(played.begin(), played.end(), 0.25f), 100);
  EXPECT_EQ(stream->underrun->load(), 0u);
  stream->stop_and_join();
}

// A sound server tells what the device holds as of its last request. When the first audio comes the
// device has played on since: the cushion goes in front of what it holds now, not of what it held then,
// or the call would start with part of its cushion already gone.
TEST_F(StreamsTest, TheFirstAudioGoesBehindAWholeCushionOfWhatTheDeviceHoldsNow) {
  sim->endpoint(u"cable").tells_at_requests = true;
  auto queue = std::make_shared<RenderQueue>();
  auto stream = open_output("cable", 48000, 20, queue);  // 960 frames, cushion 640
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 640; }));
  // It plays 300 frames over their time without asking for more; then the first audio comes.
  (void)sim->take_rendered(u"cable", 300, false);
  sim->advance_clock(300ull * 10'000'000 / 48000);
  queue->push(std::vector<float>(100, 0.5f));
  // 340 held, 300 of silence to make the cushion, and as much of the audio as the buffer takes as the
  // server last saw it (960 - 640 - 300).
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 660; }))
      << "device " << sim->rendered_frames(u"cable");
  const auto played = sim->take_rendered(u"cable", 660, false);
  EXPECT_EQ(std::count(played.begin(), played.begin() + 640, 0.5f), 0) << "audio inside the cushion";
  EXPECT_EQ(std::count(played.begin() + 640, played.end(), 0.5f), 20);
  stream->stop_and_join();
}

// The cushion is what the server grants of the buffer where it grants less (the daemon grants 960 frames
// of a 1440-frame request, PipeWire 976); a device buffer of its own, or a grant of all of it or more,
// keeps 2/3 of the buffer.
TEST(RenderCushion, WhatTheServerGrantsOfTheBuffer) {
  struct Case {
    std::uint32_t buffer, granted, want;
  };
  const Case cases[] = {{1440, 0, 960},    {1440, 640, 640},   {1440, 960, 960}, {1440, 976, 976},
                        {1440, 1200, 1200}, {1440, 1440, 960}, {1440, 2048, 960}, {2400, 1440, 1440}};
  for (const Case& c : cases)
    EXPECT_EQ(render_cushion(c.buffer, c.granted), c.want) << c.buffer << " frames, " << c.granted << " granted";
}

// A render thread keeps a device that runs in front of a server at what the server grants: 400 of its
// 480 frames of silence before the first real sample.
TEST_F(StreamsTest, BeforeItsFirstSampleARenderStreamKeepsWhatTheServerGrants) {
  sim->endpoint(u"cable").granted = 400;
  auto stream = open_output("cable", 48000, 10, std::make_shared<RenderQueue>());  // 480 frames
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 400; }));
  sim->take_rendered(u"cable", 300);
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 400; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sim->rendered_frames(u"cable"), 400u);
  EXPECT_EQ(stream->underrun->load(), 0u);
  stream->stop_and_join();
}

TEST_F(StreamsTest, UnderrunCountsOnlySilenceThatKeepsADryDeviceRunning) {
  auto queue = std::make_shared<RenderQueue>();
  auto stream = open_output("cable", 48000, 10, queue);  // 480 frames
  ASSERT_TRUE(stream.has_value());
  // Silence while nothing was queued keeps the device at its cushion (2/3 full) and is no underrun.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 320; }));
    sim->take_rendered(u"cable", 320);
  }
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 320; }));
  EXPECT_EQ(stream->underrun->load(), 0u);
  // 100 real samples are played as they come, without silence after them while the device holds audio.
  queue->push(std::vector<float>(100, 0.5f));
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 420; }));
  sim->take_rendered(u"cable", 280);  // the device plays most of its silence
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 140; }));
  EXPECT_EQ(stream->underrun->load(), 0u);
  // The device plays on to dry: the thread keeps it at its low water with counted silence.
  auto played = sim->take_rendered(u"cable", 140);
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 80; }));
  std::size_t real = 0;
  for (float v : played) real += v == 0.5f;
  EXPECT_EQ(real, 100u);
  // Counted just after the silence reached the device.
  EXPECT_TRUE(eventually([&] { return stream->underrun->load() == 80u; })) << stream->underrun->load();
  stream->stop_and_join();
  EXPECT_EQ(stream->underrun->load(), 80u);
  EXPECT_EQ(sim->stream_log(), (std::vector<std::string>{"start cable", "stop cable"}));
}

// The grace before a pad: half of what the server put into its device's latency, where it grants less than
// the buffer; none where the buffer is the device's own.
TEST(RenderDryGrace, HalfOfWhatTheDeviceHoldsBeyondItsGrant) {
  struct Case {
    std::uint32_t buffer, granted, want;
  };
  const Case cases[] = {{1440, 960, 240}, {1440, 976, 232}, {480, 320, 80}, {1440, 0, 0}, {1440, 1440, 0}, {1440, 2048, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(render_dry_grace(c.buffer, c.granted), c.want) << c.buffer << " frames, " << c.granted << " granted";
}

// A server that grants 320 of the 480 frames still plays up to 160 frames of the last audio after it shows
// its queue empty: the thread waits 80 frames (1.67 ms on the device clock) for the next piece before it
// pads; a piece that comes within that plays on without a gap. Dry again soon after, the device is padded
// at once.
TEST_F(StreamsTest, ADeviceThatKeepsTimeIsPaddedOnlyOnceItsGraceHasPassed) {
  sim->endpoint(u"cable").keeps_time = true;
  sim->endpoint(u"cable").granted = 320;
  auto queue = std::make_shared<RenderQueue>();
  auto stream = open_output("cable", 48000, 10, queue);  // 480 frames, cushion 320, low water 80
  ASSERT_TRUE(stream.has_value());
  ASSERT_NO_FATAL_FAILURE(under_way(*queue));

  // The device reports itself dry; the device clock has not moved. (The thread has seen it once it has
  // looked twice since: waiting out its grace, it looks again every millisecond or two.)
  const auto seen_dry = [&] {
    const std::uint64_t looks = sim->render_looks(u"cable");
    return eventually([&] { return sim->render_looks(u"cable") >= looks + 2; });
  };
  sim->take_rendered(u"cable", 320);
  ASSERT_TRUE(seen_dry());
  EXPECT_EQ(stream->underrun->load(), 0u) << "padded before its grace";
  sim->advance_clock(10'000);  // 1 ms
  ASSERT_TRUE(seen_dry());
  EXPECT_EQ(stream->underrun->load(), 0u) << "padded before its grace";
  // The next piece comes within it: played as it is, no silence in front of it.
  queue->push(std::vector<float>(100, 0.25f));
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 100; }));
  EXPECT_EQ(stream->underrun->load(), 0u);
  // Dry again right after: padded at once.
  sim->take_rendered(u"cable", 100);
  EXPECT_TRUE(eventually([&] { return stream->underrun->load() == 80; }));

  // Long after, dry again: the grace again, then the pad once it has passed.
  sim->advance_clock(2'000'000);  // 200 ms
  sim->take_rendered(u"cable", 80);
  ASSERT_TRUE(seen_dry());
  EXPECT_EQ(stream->underrun->load(), 80u) << "padded before its grace";
  sim->advance_clock(20'000);  // 2 ms
  EXPECT_TRUE(eventually([&] { return stream->underrun->load() == 160; }));
  EXPECT_EQ(sim->rendered_frames(u"cable"), 80u);
  stream->stop_and_join();
}

TEST(RenderPayBack, OnlyWhatStandsAboveTheCushionOrTheSettledDelay) {
  struct Case {
    const char* what;
    std::uint64_t owed;
    std::uint64_t lowest;  // the device and the queue together, at their lowest of late
    std::size_t waiting;
    std::size_t want;
    std::size_t above_settled = 0;  // the delay above the one the call settled at
  };
  // The cushion: 960 frames; the reserve below which the settled delay pays nothing back: 240 (one pad).
  const Case cases[] = {
      {"nothing owed", 0, 3440, 2000, 0},
      {"all of it waits beyond a full device", 300, 3440, 2000, 300},
      {"exactly all of it", 300, 1740, 300, 300},
      {"a chunk of it", 2000, 2040, 600, 600},
      {"less than a chunk of it", 2000, 1840, 400, 0},
      {"nothing waits", 300, 1440, 0, 0},
      {"device below full, the level above the cushion by more", 240, 1280, 480, 240},
      {"device empty, the late audio all at once", 480, 1920, 1920, 480},
      {"the level just the cushion and the pad", 240, 1200, 480, 240},
      {"the level would fall below the cushion", 240, 1080, 480, 0},
      {"the level at the cushion", 240, 960, 480, 0},
      {"a chunk above the cushion, more owed", 2000, 1560, 600, 600},
      {"less than a chunk above the cushion", 2000, 1300, 1300, 0},
      {"below the cushion, the delay above the settled one by the pad", 240, 700, 1440, 240, 1000},
      {"below the cushion, the delay above the settled one by a chunk", 960, 900, 1440, 600, 600},
      {"below the cushion, the delay above the settled one by less than a chunk", 960, 900, 1440, 0, 300},
      {"below the cushion, the delay above the settled one by more than the lowest holds", 960, 900, 1440, 660, 1000},
      {"above the cushion by more than the delay above the settled one", 960, 1600, 1440, 640, 100},
      {"the delay above the settled one, nothing owed", 0, 700, 1440, 0, 1000},
      // The capture times lag behind audio the microphone's server lost: the delay looks above the settled
      // one while the device runs dry. What the pads put back stays until the level holds it.
      {"the device dry at its lowest, the delay above the settled one", 720, 0, 480, 0, 530},
      {"the lowest holds the reserve and less than the pad", 240, 400, 480, 0, 530},
      {"the lowest holds the reserve and the pad", 240, 480, 480, 240, 530},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_pay_back(c.owed, c.lowest, 960, 240, c.waiting, c.above_settled), c.want) << c.what;
}

// The level's lowest over the last whole window (40 ms) or two: a look at the start of a window ends the
// one before it.
TEST(RenderLevelLow, TheLowestOverAtLeastAWholeWindow) {
  struct Look {
    double at;
    std::uint64_t level;
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"no look", {}, std::nullopt},
      {"within the first window", {{0.0, 900}, {0.01, 1700}, {0.039, 1200}}, std::nullopt},
      {"a window and the start of the next", {{0.0, 900}, {0.02, 700}, {0.045, 1700}}, 700},
      {"the dip two windows back is forgotten", {{0.0, 0}, {0.045, 1700}, {0.05, 1300}, {0.09, 1500}}, 1300},
      {"the dip in the window before is not", {{0.0, 1900}, {0.045, 1700}, {0.07, 200}, {0.09, 1500}}, 200},
      {"a stall between looks", {{0.0, 0}, {0.3, 1800}, {0.31, 2000}}, 0},
  };
  for (const Case& c : cases) {
    RenderLevelLow low;
    for (const Look& look : c.looks) low.look(1.0 + look.at, look.level);
    EXPECT_EQ(low.lowest(), c.want) << c.what;
  }
  RenderLevelLow low;
  low.look(1.0, 1000);
  low.look(1.05, 1500);
  low.lower(600);
  EXPECT_EQ(low.lowest(), std::optional<std::uint64_t>{400}) << "dropped audio lowers what was seen";
}

// The queue runs dry and the thread pads the device; the late audio then comes, and the call goes on: the
// device plays 80 frames every 10 ms and audio comes in pieces. On a device that keeps time, what waits for it
// afterwards is what would have waited had it played that silence by itself: the pad is paid back from the
// oldest late audio, not kept as added delay for the rest of the call, whether or not the level ever fills
// the device again (a call's level may stay below a full device for good). But only what stands above the
// cushion at the level's lowest goes: where pieces come 50 ms apart, each one lifts the level above the
// cushion and the pad for a moment, and dropping the pad there would run the device dry again before the
// next piece, pad after pad. A device that does not keep time plays all of the late audio after the pad.
TEST_F(StreamsTest, SilencePaddedInIsPaidBackWhereTheLevelStaysAboveTheCushionWhereTheDeviceKeepsTime) {
  struct Case {
    const char* what;
    bool keeps_time;
    std::uint32_t pads;     // of 80 frames each
    std::size_t late;       // frames that then come at once
    std::size_t piece;      // then a piece of this many frames
    int every;              // every this many steps of 10 ms
    std::uint64_t underrun;
    std::uint64_t dropped;
    bool asks_below = false;  // the device wakes the thread only where it has work: the lows come from it
  };
  const Case cases[] = {
      {"keeps time, the late audio fills the device", true, 2, 960, 80, 1, 160, 160},
      {"does not keep time", false, 2, 960, 80, 1, 160, 0},
      {"keeps time, the level stays below a full device", true, 1, 400, 80, 1, 80, 80},
      {"keeps time, pieces 50 ms apart lift the level above the cushion only for a moment", true, 1, 400, 400, 5, 80, 0},
      {"keeps time, asks only below its level, the late audio fills the device", true, 2, 960, 80, 1, 160, 160, true},
      {"keeps time, asks only below its level, the level stays below a full device", true, 1, 400, 80, 1, 80, 80, true},
      {"keeps time, asks only below its level, pieces 50 ms apart", true, 1, 400, 400, 5, 80, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim->endpoint(u"cable").keeps_time = c.keeps_time;
    sim->endpoint(u"cable").asks_below = c.asks_below;
    auto queue = std::make_shared<RenderQueue>();
    auto stats = std::make_shared<SessionStats>();
    auto stream = open_output("cable", 48000, 10, queue, stats);  // 480 frames, cushion 320, low water 80
    ASSERT_TRUE(stream.has_value());
    ASSERT_NO_FATAL_FAILURE(under_way(*queue));
    // The next audio is late: the device plays to dry and is padded each time.
    sim->take_rendered(u"cable", 320);
    ASSERT_TRUE(eventually([&] { return stream->underrun->load() == 80; }));
    for (std::uint32_t pad = 1; pad < c.pads; ++pad) {
      sim->take_rendered(u"cable", 80);
      ASSERT_TRUE(eventually([&] { return stream->underrun->load() == 80 * (pad + 1); }));
    }
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 80; }));

    std::size_t pushed = 0, played = 0;
    const auto bring = [&](std::size_t frames) {
      queue->push(std::vector<float>(frames, 0.25f));
      pushed += frames;
      ASSERT_TRUE(eventually([&] { return queue->len() == 0 || sim->rendered_frames(u"cable") == 480; }));
    };
    const auto play = [&](std::size_t frames, bool ask = true) {
      const auto out = sim->take_rendered(u"cable", frames, ask);
      const auto real = static_cast<std::size_t>(std::count(out.begin(), out.end(), 0.25f));
      played += real;
      return real;
    };
    bring(c.late);
    for (int step = 1; step <= 40; ++step) {
      sim->advance_clock(100'000);  // 10 ms
      play(80);
      // The thread looks at what the device holds before the next piece comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (step % c.every == 0) bring(c.piece);
    }
    // Nothing but the pad's worth of late audio is lost: the rest was played, or is still on its way. (The
    // thread may still be writing the last piece it took from the queue: it is let finish first.)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto on_its_way = play(sim->rendered_frames(u"cable"), false) + queue->len();
    stream->stop_and_join();
    EXPECT_EQ(stream->underrun->load(), c.underrun);
    EXPECT_EQ(stats->dropped_samples.load(), c.dropped);
    EXPECT_EQ(played + queue->len() + stats->dropped_samples.load(), pushed) << on_its_way << " on its way";
    sim->take_rendered(u"cable", 480);
  }
}

// On a device that asks for more only below the level its render thread names, a call under way wakes the
// thread once per piece that reaches its queue, not at the device's requests as well.
TEST_F(StreamsTest, ADeviceThatAsksBelowALevelWakesTheRenderThreadOnlyForItsAudio) {
  sim->endpoint(u"cable").keeps_time = true;
  sim->endpoint(u"cable").asks_below = true;
  auto queue = std::make_shared<RenderQueue>();
  auto stream = open_output("cable", 48000, 10, queue);  // 480 frames, cushion 320
  ASSERT_TRUE(stream.has_value());
  ASSERT_NO_FATAL_FAILURE(under_way(*queue));
  const std::uint64_t looks = sim->render_looks(u"cable");
  constexpr int kPieces = 20;
  for (int piece = 1; piece <= kPieces; ++piece) {
    queue->push(std::vector<float>(80, 0.5f));
    ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 400; }));
    sim->advance_clock(16'667);
    sim->take_rendered(u"cable", 80);
    // Time for a wake the request might give, before the next piece's wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each wake looks once: one per piece (a wake at each of the device's requests too would make it two).
  EXPECT_LE(sim->render_looks(u"cable") - looks, std::uint64_t{kPieces} + kPieces / 4);
  EXPECT_EQ(stream->underrun->load(), 0u);
  stream->stop_and_join();
}

// Audio that reaches the queue wakes the render thread: it goes to the device at once, not at the
// device's next request, which comes only when the device has played a period.
TEST_F(StreamsTest, AudioReachingTheQueueIsWrittenWithoutWaitingForTheDevice) {
  auto queue = std::make_shared<RenderQueue>();
  auto stream = open_output("cable", 48000, 10, queue);  // 480 frames
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 320; }));
  // The device plays nothing from here on, so it never signals again.
  queue->push(std::vector<float>(100, 0.5f));
  EXPECT_TRUE(eventually([&] { return sim->rendered_frames(u"cable") == 420; }));
  EXPECT_EQ(queue->len(), 0u);
  EXPECT_EQ(stream->underrun->load(), 0u);
  stream->stop_and_join();
}

// A stream thread waiting on a device that delivers nothing is woken by stop: without the wake these
// threads would wait forever and the test would never end.
TEST(StreamRecords, StopWakesAThreadWaitingOnItsEvent) {
  layer::ScopedBackend none(nullptr);
  auto make = [](auto& stream) {
    stream.stop = std::make_shared<std::atomic<bool>>(false);
    stream.wake = layer::backend()->create_event();
    ASSERT_NE(stream.wake, nullptr);
    stream.thread = std::thread([event = stream.wake, stop = stream.stop] {
      while (!stop->load()) (void)event->wait(0xFFFFFFFFu);
    });
  };
  OutputStream output;
  CaptureStream capture;
  make(output);
  make(capture);
  output.stop_and_join();
  capture.stop_and_join();
  EXPECT_FALSE(output.thread.joinable());
  EXPECT_FALSE(capture.thread.joinable());
}

TEST_F(StreamsTest, ClientsAreOpenedAsSharedEventDrivenMonoFloat) {
  auto out = open_output("cable", 48000, 30, std::make_shared<RenderQueue>());
  ChunkChannel channel = capture_channel(8);
  auto loop = open_capture("spk", CaptureOptions{ChunkKind::Reference, nullptr}, std::move(channel.sender));
  ASSERT_TRUE(out && loop);
  const auto cable = sim->client_infos(u"cable");
  const auto spk = sim->client_infos(u"spk");
  ASSERT_EQ(cable.size(), 1u);
  ASSERT_EQ(spk.size(), 1u);
  EXPECT_EQ(cable[0].flags, 0x88040000u);
  EXPECT_EQ(cable[0].buffer_duration, 300'000);
  EXPECT_EQ(spk[0].flags, 0x88040000u | 0x00020000u);
  EXPECT_EQ(spk[0].buffer_duration, 1'000'000);
  for (const auto& info : {cable[0], spk[0]}) {
    EXPECT_EQ(info.format.format_tag, 3);
    EXPECT_EQ(info.format.channels, 1);
    EXPECT_EQ(info.format.samples_per_sec, 48000u);
    EXPECT_EQ(info.format.avg_bytes_per_sec, 192000u);
    EXPECT_EQ(info.format.block_align, 4);
    EXPECT_EQ(info.format.bits_per_sample, 32);
  }
  const auto threads = sim->threads_started();
  EXPECT_EQ(threads, (std::vector<std::string>{"qm-render", "qm-loopback"}));
}

TEST_F(StreamsTest, QuietSpeakersAreSilenceOnTheReferenceUpToNowUntilTheyPlayThenOnceFiftyMillisecondsBehind) {
  // The loopback delivers only what the speakers play. Speakers that never played yet may not be running
  // at all: the reference goes on in silence up to the present. Once they played, it goes on in silence
  // from where their audio ended when that is 50 ms behind. At most 100 ms at a time, in pieces of at most
  // 10 ms that follow one another.
  struct Case {
    const char* name;
    bool cushion;  // the speakers play a render stream's starting cushion (2/3 of 100 ms)
    std::uint64_t advance;  // how far the clock moves after the start, in 100 ns
    double ends;   // where the speakers' audio ends, after the start
    double frames;
  } cases[] = {{"never played, 120 ms on", false, 1'200'000, 0.0, 5760},
               {"never played, 20 ms on", false, 200'000, 0.0, 960},
               {"played a cushion, then went quiet", true, 1'200'000, 3200.0 / 48000, 2560},
               {"played a cushion, then quiet for less than 50 ms", true, 1'000'000, 3200.0 / 48000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double start = static_cast<double>(sim->device_clock()) * 1e-7;
    ChunkChannel channel = capture_channel(64);
    auto loop = open_capture("spk", CaptureOptions{ChunkKind::Reference, nullptr}, std::move(channel.sender));
    ASSERT_TRUE(loop.has_value()) << loop.error().text();
    if (c.cushion) {
      auto speakers = open_output("spk", 48000, 100, std::make_shared<RenderQueue>());
      ASSERT_TRUE(speakers.has_value());
      auto played = channel.receiver.receive();
      ASSERT_TRUE(played.has_value());
      EXPECT_NEAR(played->time + static_cast<double>(played->samples.size()) / 48000, start + c.ends, 1e-9);
      channel.receiver.recycle(std::move(played->samples));
      speakers->stop_and_join();
    }
    sim->advance_clock(c.advance);
    // The clock stands still: the wakes after it moved make up all there is until it moves again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop->stop_and_join();
    double frames = 0.0;
    while (auto chunk = channel.receiver.receive()) {
      EXPECT_EQ(chunk->kind, ChunkKind::Reference);
      EXPECT_NEAR(chunk->time, start + c.ends + frames / 48000, 1e-9);
      EXPECT_LE(chunk->samples.size(), kChannelBufferFrames);
      EXPECT_TRUE(std::ranges::all_of(chunk->samples, [](float v) { return v == 0.0f; }));
      frames += static_cast<double>(chunk->samples.size());
    }
    EXPECT_NEAR(frames, c.frames, 1.0);
  }
}

TEST_F(StreamsTest, ARefusedThreadLeavesTheClientStoppedAndReleasesTheSendingEnd) {
  sim->refuse_thread("qm-capture", 11);
  ChunkChannel channel = capture_channel(8);
  auto stream = open_capture("mic", CaptureOptions{}, std::move(channel.sender));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().code, layer::hresult_from_win32(11));
  EXPECT_FALSE(channel.receiver.receive().has_value()) << "the channel closed: nobody waits forever";
  EXPECT_EQ(sim->stream_log(), (std::vector<std::string>{"start mic", "stop mic"}));
}

}  // namespace
}  // namespace qm_win
