// The capture threads make no heap allocation while they run: neither for the packets the device
// delivers nor for the silence the speakers' loopback makes up while the speakers are quiet. Every
// allocation of the process goes through the counting operators, which count those of the capture threads
// while a test has armed them.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "qm-core/testing/allocation_counter.hpp"
#include "qm-win/streams.hpp"
#include "sim_session_fixture.hpp"

namespace {

bool on_a_capture_thread() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  const std::string_view thread(name);
  return thread == "qm-loopback" || thread == "qm-capture";
}

}  // namespace

namespace qm_win {
namespace {

class CaptureAllocations : public testing::SimMachine {
 protected:
  // Counts the capture threads' allocations while `run` goes.
  template <class Run>
  std::uint64_t allocations_during(Run run) {
    const std::uint64_t before = qm_core::testing::g_allocations.load();
    qm_core::testing::g_counted_thread = on_a_capture_thread;
    run();
    qm_core::testing::g_counted_thread = nullptr;
    return qm_core::testing::g_allocations.load() - before;
  }
};

TEST_F(CaptureAllocations, QuietSpeakersAreMadeUpSilenceWithoutAllocating) {
  ChunkChannel channel = capture_channel(kCaptureChannelCapacity);
  auto loop = open_capture("spk", CaptureOptions{ChunkKind::Reference, nullptr}, std::move(channel.sender));
  ASSERT_TRUE(loop.has_value()) << loop.error().text();
  // The thread is past its start once it has made up its first silence.
  sim->advance_clock(1'000'000);
  ASSERT_TRUE(eventually([&] { return channel.receiver.receive().has_value(); }));
  std::size_t frames = 0;
  const auto made = allocations_during([&] {
    // Two seconds of quiet speakers, 120 ms per wake of the thread.
    for (int step = 0; step < 16; ++step) {
      sim->advance_clock(1'200'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  loop->stop_and_join();
  while (auto chunk = channel.receiver.receive()) frames += chunk->samples.size();
  EXPECT_GT(frames, 48000u) << "the loopback made up too little silence";
  EXPECT_EQ(made, 0u);
}

TEST_F(CaptureAllocations, MicrophonePacketsAreHandedOnWithoutAllocating) {
  ChunkChannel channel = capture_channel(kCaptureChannelCapacity);
  auto mic = open_capture("mic", CaptureOptions{}, std::move(channel.sender));
  ASSERT_TRUE(mic.has_value()) << mic.error().text();
  push_mic(std::vector<float>(480, 0.25f));
  ASSERT_TRUE(eventually([&] { return channel.receiver.receive().has_value(); }));
  // The packets are made here, before counting: only the thread's own work is counted.
  std::vector<std::vector<float>> packets(200, std::vector<float>(480, 0.25f));
  const auto made = allocations_during([&] {
    for (auto& packet : packets) push_mic(std::move(packet));
    for (std::size_t n = 0; n < packets.size(); ++n) ASSERT_TRUE(channel.receiver.receive().has_value());
  });
  mic->stop_and_join();
  EXPECT_EQ(made, 0u);
}

}  // namespace
}  // namespace qm_win
