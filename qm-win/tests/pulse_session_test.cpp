#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pulse_fixture.hpp"
#include "qm-win/endpoints.hpp"
#include "qm-win/session.hpp"
#include "qm-win/streams.hpp"

namespace qm_win {
namespace {

using Clock = std::chrono::steady_clock;

class PulseSessionTest : public testing::PulseDaemon {
 protected:
  SessionConfig config(qm_core::EngineKind kind, std::uint8_t echo = 0) const {
    return testing::cable_session(cable_in_, kind, echo);
  }

  // Clicks: a short decaying burst every `period` samples, `count` of them, after `lead` of silence.
  static std::vector<float> clicks(std::size_t count, std::size_t period, std::size_t lead) {
    std::vector<float> x(lead + count * period, 0.0f);
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t i = 0; i < 48; ++i)
        x[lead + k * period + i] =
            0.5f * std::exp(-static_cast<float>(i) / 12.0f) * (i % 2 ? -1.0f : 1.0f) + 0.01f * static_cast<float>(k);
    }
    return x;
  }

  // Positions where the signal first rises above the threshold after at least `quiet` samples below it.
  static std::vector<std::size_t> onsets(const std::vector<float>& x, float threshold = 0.1f, std::size_t quiet = 2400) {
    std::vector<std::size_t> at;
    std::size_t below = quiet;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::fabs(x[i]) > threshold) {
        if (below >= quiet) at.push_back(i);
        below = 0;
      } else {
        ++below;
      }
    }
    return at;
  }
};

TEST_F(PulseSessionTest, EndpointsFollowTheServersDevicesAndDefaults) {
  auto inputs = list_endpoints(Direction::Capture);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().text();
  std::vector<std::string> names;
  for (const auto& e : *inputs) names.push_back(e.id + "=" + e.name + "/" + e.form_factor.text() + (e.is_default ? "*" : ""));
  // Listed in the server's order, which PipeWire takes from ids it hands out again once freed: each test's
  // cable may come before or after the devices that stay.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(cable_out_ + "=CABLE Output/Unknown", "mic=Test Microphone/Microphone*"));
  auto outputs = list_endpoints(Direction::Render);
  ASSERT_TRUE(outputs.has_value());
  names.clear();
  for (const auto& e : *outputs) names.push_back(e.id + "=" + e.name + "/" + e.form_factor.text() + (e.is_default ? "*" : ""));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(cable_in_ + "=CABLE Input/Unknown", "speakers=Speakers/Speakers*",
                                                  "micfeed=Microphone Feed/Unknown"));
}

// Listings are answered from what the server last said until it announces a change: each kind of
// change shows in the listings that follow it.
TEST_F(PulseSessionTest, ListingsFollowEachChangeOfTheServer) {
  auto listed = [](Direction direction) {
    std::vector<std::string> ids;
    if (auto endpoints = list_endpoints(direction))
      for (const auto& e : *endpoints) ids.push_back(e.id + (e.is_default ? "*" : ""));
    return ids;
  };
  // An id ending in "*" must be the default; one without, listed as default or not.
  auto holds = [&](Direction direction, const std::string& id) {
    const auto ids = listed(direction);
    const bool as_default = std::find(ids.begin(), ids.end(), id.back() == '*' ? id : id + "*") != ids.end();
    return as_default || std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  ASSERT_TRUE(holds(Direction::Render, "speakers*"));
  ASSERT_TRUE(holds(Direction::Capture, "mic*"));

  const std::string module = pactl("load-module module-null-sink sink_name=extra");
  ASSERT_FALSE(module.empty());
  struct Step {
    const char* what;
    std::string command;  // for pactl; none for the sink loaded above
    Direction direction;
    std::string id;
    bool present;
  };
  const Step steps[] = {
      {"a sink appears", "", Direction::Render, "extra", true},
      {"the default sink changes", "set-default-sink extra", Direction::Render, "extra*", true},
      {"the default source changes", "set-default-source " + cable_out_, Direction::Capture, cable_out_ + "*", true},
      {"the sink goes", "unload-module " + module, Direction::Render, "extra", false},
  };
  for (const auto& step : steps) {
    if (!step.command.empty()) pactl(step.command);
    EXPECT_TRUE(testing::eventually([&] { return holds(step.direction, step.id) == step.present; }, std::chrono::seconds(5)))
        << step.what;
  }
}

TEST_F(PulseSessionTest, OffCarriesClicksFromTheMicrophoneToTheCableSampleExact) {
  auto session = Session::start(config(qm_core::EngineKind::Off));
  ASSERT_TRUE(session.has_value()) << session.error();
  testing::Recorder recorder(cable_out_);
  testing::Player player("micfeed");
  const auto sent = clicks(20, 4800, 48000);  // 1 s of silence first: the remap sources start late
  player.queue->push(sent);
  ASSERT_TRUE(testing::eventually([&] { return player.queue->len() == 0; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto& got = recorder.finish();
  EXPECT_FALSE(session->error().has_value()) << *session->error();

  // Each click carries its number in its level (0.5 + 0.01 k at its first sample), so a click lost to a
  // stalled server on a busy machine does not shift the others. Every click that arrived is exact.
  const auto want_at = onsets(sent);
  ASSERT_EQ(want_at.size(), 20u);
  std::size_t exact = 0;
  for (const std::size_t at : onsets(got)) {
    if (at + 48 > got.size()) continue;
    const long k = std::lround((got[at] - 0.5f) / 0.01f);
    ASSERT_TRUE(k >= 0 && k < 20) << got[at];
    for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(got[at + i], sent[want_at[static_cast<std::size_t>(k)] + i]) << "click " << k;
    ++exact;
  }
  EXPECT_GE(exact, 15u);
  RecordProperty("underrun_samples", std::to_string(session->outputs[0].underrun->load()));
  RecordProperty("dropped_samples", std::to_string(session->stats->dropped_samples.load()));
}

// The speakers' loopback beside the keep-alive that plays to the same speakers: once the server has
// begun to deliver it (a waking sink may take a second or two), it delivers it itself, piece by piece,
// and the reference thread seldom has to make up silence for it. The keep-alive here plays a quiet
// constant, so the server's pieces carry sound; the thread makes up at least 50 ms of zeros at a time,
// while a server's own silence (PipeWire silences a period of its graph now and then) is shorter.
TEST_F(PulseSessionTest, TheSpeakersLoopbackBesideTheKeepAliveIsDeliveredByTheServer) {
  auto queue = std::make_shared<RenderQueue>();
  queue->push(std::vector<float>(10 * 48000, 0.01f));
  auto keep_alive = open_output("speakers", kTimelineRate, kKeepAliveBufferMs, queue);
  ASSERT_TRUE(keep_alive.has_value()) << keep_alive.error().text();
  ChunkChannel channel = capture_channel(kCaptureChannelCapacity);
  auto loopback = open_capture("speakers", CaptureOptions{ChunkKind::Reference, nullptr}, std::move(channel.sender));
  ASSERT_TRUE(loopback.has_value()) << loopback.error().text();
  std::size_t delivered = 0;
  std::size_t made_up = 0;
  std::size_t zeros = 0;  // the run of silent pieces under way
  const auto made_up_at_least = static_cast<std::size_t>(kReferenceSilenceAfter * kTimelineRate);
  while (delivered + made_up + zeros < 4 * 48000) {
    auto chunk = channel.receiver.receive();
    ASSERT_TRUE(chunk.has_value()) << loopback->error->get().value_or("the loopback ended");
    const bool sound = std::ranges::any_of(chunk->samples, [](float v) { return v != 0.0f; });
    if (!sound && delivered > 0) zeros += chunk->samples.size();
    if (sound) {
      (zeros >= made_up_at_least ? made_up : delivered) += zeros;
      zeros = 0;
      delivered += chunk->samples.size();
    }
    channel.receiver.recycle(std::move(chunk->samples));
  }
  made_up += zeros;
  loopback->stop_and_join();
  keep_alive->stop_and_join();
  EXPECT_LT(made_up, 48000 * 2 / 10) << "of " << delivered + made_up << " samples of reference, " << made_up
                                     << " were made-up silence";
}

// An echo session started while nothing plays on the speakers, as when echo cancellation is turned on in
// a call: their sink, idle since its last client left, may start only a second later (the daemon's null
// sink does), and until their first piece the reference is made-up silence. The microphone still reaches
// the cable as it comes, without waiting for that silence: the session's first seconds count no underrun.
TEST_F(PulseSessionTest, AnEchoSessionStartedWhileTheSpeakersAreIdleCountsNoUnderrunInItsFirstSeconds) {
  testing::Player player("micfeed");
  player.queue->push(std::vector<float>(12 * 48000, 0.25f));
  // The call so far: the microphone runs throughout; an echo session played to the speakers and ended.
  testing::Recorder call("mic");
  {
    auto before = Session::start(config(qm_core::EngineKind::Off, 1));
    ASSERT_TRUE(before.has_value()) << before.error();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto session = Session::start(config(qm_core::EngineKind::Off, 1));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->echo_active);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(session->error().has_value()) << *session->error();
  EXPECT_GT(session->stats->processed_samples.load(), 48000u) << "the microphone did not reach the processing";
  EXPECT_EQ(session->outputs[0].underrun->load(), 0u);
}

// The PulseAudio daemon can crash when a client that handed it audio in shared memory leaves (a device
// thread releases a block of that memory as the daemon frees it): the program's connections hand over their
// audio through the socket instead. An echo session (the cable, the speakers' loopback and their keep-alive,
// the microphone) and a player beside it leave the daemon's shared memory mappings as they were.
TEST_F(PulseSessionTest, TheProgramsConnectionsHandTheDaemonNoSharedMemory) {
  if (on_pipewire()) GTEST_SKIP() << "the PulseAudio daemon's own memory handling";
  const std::size_t before = daemon_shared_memory_mappings();
  ASSERT_GT(before, 0u) << "the daemon's maps were not read";
  testing::Player player("micfeed");
  player.queue->push(std::vector<float>(4 * 48000, 0.25f));
  auto session = Session::start(config(qm_core::EngineKind::Off, 1));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->echo_active);
  ASSERT_TRUE(testing::eventually([&] { return session->stats->processed_samples.load() > 48000u; }, std::chrono::seconds(5)))
      << "the microphone did not reach the processing";
  EXPECT_EQ(daemon_shared_memory_mappings(), before);
}

// PipeWire runs its whole graph at the largest power of two not above the shortest latency any stream
// asks for. An echo call's four streams (the microphone, the cable, the speakers' loopback and their
// keep-alive) ask for no less than 512 frames, so a call alone does not make every stream on the desktop
// run at 256-frame (5.3 ms) cycles.
TEST_F(PulseSessionTest, OnPipeWireACallAsksTheGraphForNoCycleUnder512Frames) {
  if (!on_pipewire()) GTEST_SKIP() << "PipeWire's graph; the daemon runs each device at its own latency";
  auto session = Session::start(config(qm_core::EngineKind::Off, 1));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->echo_active);
  ASSERT_TRUE(testing::eventually([&] { return session->stats->processed_samples.load() > 48000u; }, std::chrono::seconds(5)))
      << "the microphone did not reach the processing";
  // The server's listing: one block per stream, a blank line between them.
  const std::string listing = pactl("list sink-inputs") + "\n\n" + pactl("list source-outputs");
  std::size_t streams = 0;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find("\n\n", at), listing.size());
    const std::string block = listing.substr(at, end - at);
    at = end + 2;
    if (block.find("media.name = \"Quellmark\"") == std::string::npos) continue;
    ++streams;
    const std::size_t key = block.find("node.latency = \"");
    ASSERT_NE(key, std::string::npos) << block;
    unsigned frames = 0, rate = 0;
    ASSERT_EQ(std::sscanf(block.c_str() + key, "node.latency = \"%u/%u\"", &frames, &rate), 2) << block;
    EXPECT_GE(static_cast<double>(frames) * kTimelineRate / rate, 512.0) << block;
  }
  EXPECT_EQ(streams, 4u) << listing;
}

// PipeWire takes a whole cycle (512 frames for the program's 10 ms pieces, or less) out of a playback
// stream's buffer at each cycle's start. The cable's stream still holds 20 ms besides: a piece that comes a
// little late finds it playing, not dry. (Granted what a 30 ms buffer alone gets there, 976 frames, it held
// 10 ms between cycles.)
TEST_F(PulseSessionTest, OnPipeWireTheCableHolds20MsBesideTheCycleItPlays) {
  if (!on_pipewire()) GTEST_SKIP() << "PipeWire's cycles; the daemon's sink takes what it plays a little at a time";
  const SessionConfig call = config(qm_core::EngineKind::Off);
  auto device = endpoint_by_id(cable_in_);
  ASSERT_TRUE(device.has_value()) << device.error().text();
  auto opened = open_audio_client(**device, kTimelineRate, false, call.render_buffer_ms);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::uint32_t buffer = 0;
  ASSERT_EQ(opened->client->get_buffer_size(buffer), layer::S_OK);
  const std::uint32_t granted = opened->client->granted_frames();
  EXPECT_GE(buffer, granted) << "the stream reports less than the server holds";
  EXPECT_GE(granted, 512u + kTimelineRate / 50) << "of a buffer of " << buffer << " frames";
}

// A capture thread held up for a while (a busy machine) finds what the server delivered meanwhile
// waiting for it: for stalls of up to half a second no audio is lost, and the positions follow on.
TEST_F(PulseSessionTest, ACaptureThreadHeldUpForHalfASecondLosesNothing) {
  testing::Player player("micfeed");
  player.queue->push(std::vector<float>(10 * 48000, 0.25f));
  auto device = endpoint_by_id("mic");
  ASSERT_TRUE(device.has_value()) << device.error().text();
  auto opened = open_audio_client(**device, kTimelineRate, false, kCaptureBufferMs);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::shared_ptr<layer::AudioCaptureClient> capture;
  ASSERT_EQ(opened->client->get_capture_service(capture), layer::S_OK);
  ASSERT_EQ(opened->client->start(), layer::S_OK);
  std::uint64_t next = 0, frames_read = 0;
  bool seen = false;
  std::vector<std::string> gaps;
  // Reads what is there; false on a failure.
  auto drain = [&] {
    for (;;) {
      std::uint32_t size = 0;
      if (capture->get_next_packet_size(size) != layer::S_OK) return false;
      if (size == 0) return true;
      std::uint8_t* data = nullptr;
      std::uint32_t frames = 0, flags = 0;
      std::uint64_t position = 0, qpc = 0;
      if (layer::failed(capture->get_buffer(data, frames, flags, &position, &qpc))) return false;
      if (seen && (position != next || (flags & layer::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0))
        gaps.push_back(std::to_string(position - next) + " frames before position " + std::to_string(position));
      seen = true;
      next = position + frames;
      frames_read += frames;
      (void)capture->release_buffer(frames);
    }
  };
  auto read_for = [&](std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      (void)opened->event->wait(10);
      if (!drain()) return false;
    }
    return true;
  };
  // A sink that was idle may take a moment to wake.
  for (int tries = 0; tries < 10 && !seen; ++tries) ASSERT_TRUE(read_for(std::chrono::milliseconds(500)));
  ASSERT_TRUE(seen) << "the microphone delivered nothing";
  ASSERT_TRUE(read_for(std::chrono::milliseconds(300)));
  gaps.clear();
  for (const int stall_ms : {150, 250, 500}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    ASSERT_TRUE(read_for(std::chrono::milliseconds(300)));
    EXPECT_TRUE(gaps.empty()) << "after a stall of " << stall_ms << " ms: " << gaps.front();
    gaps.clear();
  }
  (void)opened->client->stop();
}

// A stream's connection thread runs in real time where the system grants it, and takes SIGXCPU itself
// (the library's loop thread blocks every signal): one that runs too long without sleeping is dropped
// to normal scheduling rather than the process being killed at the real-time CPU limit.
TEST_F(PulseSessionTest, RealTimeConnectionThreadsTakeTheCpuLimitSignal) {
  auto device = endpoint_by_id("mic");
  ASSERT_TRUE(device.has_value()) << device.error().text();
  auto opened = open_audio_client(**device, kTimelineRate, false, kCaptureBufferMs);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::size_t realtime = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const int policy = sched_getscheduler(std::stoi(task.path().filename().string())) & ~SCHED_RESET_ON_FORK;
    if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
    ++realtime;
    std::ifstream status(task.path() / "status");
    std::string line, name;
    std::uint64_t blocked = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(8), nullptr, 16);
    }
    EXPECT_EQ(blocked & (std::uint64_t{1} << (SIGXCPU - 1)), 0u) << "thread " << name << " blocks SIGXCPU";
  }
  if (realtime == 0) GTEST_SKIP() << "no real-time thread here (neither root nor RealtimeKit)";
}

// A stereo microphone reaches the program's mono stream at its channels' average: the same level in
// both channels reads as that level, not 3 dB louder.
TEST_F(PulseSessionTest, AStereoMicrophoneIsRecordedAtTheLevelOfItsChannels) {
  pactl("load-module module-null-sink sink_name=stereofeed format=float32le rate=48000 channels=2");
  pactl("load-module module-remap-source source_name=stereomic master=stereofeed.monitor format=float32le rate=48000 "
        "channels=2 source_properties=device.description=StereoMic");
  ASSERT_TRUE(testing::eventually([&] { return !device_described("sources", "StereoMic").empty(); },
                                  std::chrono::seconds(10)))
      << pactl("list short sources");
  testing::Recorder recorder("stereomic");
  testing::Player player("stereofeed");
  player.queue->push(std::vector<float>(96000, 0.25f));  // the same in both channels
  ASSERT_TRUE(testing::eventually([&] { return player.queue->len() == 0; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<float> heard;
  for (const float v : recorder.finish())
    if (v != 0.0f) heard.push_back(v);
  ASSERT_GT(heard.size(), 24000u) << "too little of the tone arrived";
  std::nth_element(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(heard.size() / 2), heard.end());
  EXPECT_NEAR(heard[heard.size() / 2], 0.25f, 1e-3f);
}

TEST_F(PulseSessionTest, UnloadingTheMicrophoneIsReportedAndStopReturns) {
  auto session = Session::start(config(qm_core::EngineKind::Off));
  ASSERT_TRUE(session.has_value()) << session.error();
  const std::string module = module_with("source_name=mic");
  ASSERT_FALSE(module.empty());
  const auto t0 = Clock::now();
  pactl("unload-module " + module);
  ASSERT_TRUE(testing::eventually([&] { return session->error().has_value(); }, std::chrono::seconds(5)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  RecordProperty("error_after_ms", std::to_string(ms));
  std::printf("microphone unloaded: error after %lld ms\n", static_cast<long long>(ms));
  EXPECT_EQ(session->error(), "microphone capture: the device was removed or reconfigured");
  session->stop();
}

TEST_F(PulseSessionTest, AKilledDaemonIsReportedAndANewStartWorksOnceItIsBack) {
  auto session = Session::start(config(qm_core::EngineKind::Off, 1));
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_TRUE(session->echo_active);
  const auto t0 = Clock::now();
  kill(pid_, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return session->error().has_value(); }, std::chrono::seconds(5)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::printf("daemon killed: error \"%s\" after %lld ms\n", session->error()->c_str(), static_cast<long long>(ms));
  EXPECT_NE(session->error()->find("the device was removed or reconfigured"), std::string::npos);
  session->stop();
  pid_ = 0;

  start_daemon();
  auto again = Session::start(config(qm_core::EngineKind::Off, 1));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->error().has_value());
}

TEST_F(PulseSessionTest, WithTheDaemonGoneListingAndStartingSayTheSoundServerIsNotRunning) {
  kill(pid_, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return !list_endpoints(Direction::Capture).has_value(); }, std::chrono::seconds(5)));
  pid_ = 0;
  auto listed = list_endpoints(Direction::Capture);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "the sound server is not running");
  auto session = Session::start(config(qm_core::EngineKind::Off));
  ASSERT_FALSE(session.has_value());
  EXPECT_NE(session.error().find("the sound server is not running"), std::string::npos) << session.error();
  EXPECT_EQ(session.error().find("0x"), std::string::npos) << session.error();
}

TEST_F(PulseSessionTest, AStoppedDaemonGivesABoundedTimeOut) {
  kill(pid_, SIGSTOP);
  const auto t0 = Clock::now();
  auto session = Session::start(config(qm_core::EngineKind::Off));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  kill(pid_, SIGCONT);
  std::printf("stopped daemon: start returned after %lld ms\n", static_cast<long long>(ms));
  ASSERT_FALSE(session.has_value());
  EXPECT_NE(session.error().find("timeout"), std::string::npos) << session.error();
}

TEST_F(PulseSessionTest, AStoppedDaemonDuringASessionLeavesStopBounded) {
  auto session = Session::start(config(qm_core::EngineKind::Off, 1));
  ASSERT_TRUE(session.has_value()) << session.error();
  kill(pid_, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  session->stop();
  kill(pid_, SIGCONT);
  SUCCEED();
}

// A server slow to answer a listing fails that listing only: the running session's streams go on.
TEST_F(PulseSessionTest, AListingThatTimesOutLeavesTheRunningSessionAlone) {
  auto session = Session::start(config(qm_core::EngineKind::Off));
  ASSERT_TRUE(session.has_value()) << session.error();
  kill(pid_, SIGSTOP);
  // Listings are answered from what the server last said; the recording clients were never asked for,
  // so this one asks the server.
  auto listed = count_other_sessions(cable_in_);  // runs into the 2 s deadline
  kill(pid_, SIGCONT);
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().text().find("timeout"), std::string::npos) << listed.error().text();
  const std::uint64_t blocks = session->stats->blocks.load();
  ASSERT_TRUE(testing::eventually([&] { return session->stats->blocks.load() > blocks + 50; }, std::chrono::seconds(20)));
  EXPECT_FALSE(session->error().has_value()) << *session->error();
  EXPECT_TRUE(list_endpoints(Direction::Capture).has_value());
}

TEST_F(PulseSessionTest, ARecordingClientOnTheCableCountsAsAnotherApplication) {
  auto before = count_other_sessions(cable_in_);
  ASSERT_TRUE(before.has_value()) << before.error().text();
  EXPECT_EQ(*before, 0u);
  ASSERT_NE(spawn({"pacat", "-r", "-d", cable_out_, "--raw", "/dev/null"}), 0);
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto n = count_other_sessions(cable_in_);
        return n && *n == 1;
      },
      std::chrono::seconds(10)));
  // Our own recording of the cable does not count.
  testing::Recorder own(cable_out_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count_other_sessions(cable_in_).value_or(99), 1u);
}

}  // namespace
}  // namespace qm_win
