/*
 * Exercises the simulated audio backend. It covers opening endpoints by id, render buffers whose
 * samples reach both the test and a loopback capture, capture packets carrying flags, positions
 * and timestamps, scripted and lost-device failures, event behaviour, and named thread spawning
 * with refusals. Each test gets a fresh SimBackend, installed for its lifetime, with a render
 * endpoint "spk" and a capture endpoint "mic". The open helper activates, initializes, attaches an
 * event and starts a client in that order, the order ClientRulesAndEvents shows the backend
 * requires.
 */
#include "qm-win/testing/sim_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <pthread.h>

#include "qm-win/endpoints.hpp"

namespace qm_win {
namespace {

using layer::HResult;
using layer::S_OK;
using sim::Call;

// Shared, event-driven streams with format conversion. The loopback flag is added where a test
// needs it.
constexpr std::uint32_t kFlags = layer::AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                 layer::AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                 layer::AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

layer::WaveFormat mono_float(std::uint32_t rate) {
  // Mono 32-bit float: 4 bytes per frame, so the byte rate is rate × 4.
  return layer::WaveFormat{layer::WAVE_FORMAT_IEEE_FLOAT, 1, rate, rate * 4, 4, 32, 0};
}

class SimStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [id, flow] : {std::pair{u"spk", layer::DataFlow::Render}, std::pair{u"mic", layer::DataFlow::Capture}}) {
      sim::SimEndpoint e;
      e.id = id;
      e.flow = flow;
      sim->add_endpoint(std::move(e));
    }
  }

  // A started client on the endpoint with its event.
  std::shared_ptr<layer::AudioClient> open(const char* id, std::uint32_t flags, std::int64_t duration,
                                           std::shared_ptr<layer::Event>& event) {
    auto device = endpoint_by_id(id);
    EXPECT_TRUE(device);
    std::shared_ptr<layer::AudioClient> client;
    // EXPECT rather than ASSERT because the helper returns a value. The remaining steps still run
    // and report their own failures.
    EXPECT_EQ((*device)->activate_audio_client(client), S_OK);
    EXPECT_EQ(client->initialize(layer::ShareMode::Shared, flags, duration, 0, mono_float(48000)), S_OK);
    event = sim->create_event();
    EXPECT_EQ(client->set_event_handle(event), S_OK);
    EXPECT_EQ(client->start(), S_OK);
    return client;
  }

  // sim is declared before `installed`, so it exists when it is installed and is installed until
  // the test ends.
  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  layer::ScopedBackend installed{sim};
};

TEST_F(SimStreamsTest, RenderedSamplesReachTheTestAndTheLoopback) {
  std::shared_ptr<layer::Event> render_event, loop_event;
  // Durations are in 100 ns units: 300'000 is 30 ms and 1'000'000 is 100 ms.
  auto render = open("spk", kFlags, 300'000, render_event);
  auto loop = open("spk", kFlags | layer::AUDCLNT_STREAMFLAGS_LOOPBACK, 1'000'000, loop_event);

  std::uint32_t frames = 0;
  ASSERT_EQ(render->get_buffer_size(frames), S_OK);
  EXPECT_EQ(frames, 1440u);  // 30 ms at 48 kHz
  // Starting signals the render event once. The second wait times out, so the signal is consumed
  // by one wait.
  EXPECT_EQ(render_event->wait(0), layer::Event::WaitResult::Signaled);
  EXPECT_EQ(render_event->wait(0), layer::Event::WaitResult::Timeout);

  std::shared_ptr<layer::AudioRenderClient> out;
  ASSERT_EQ(render->get_render_service(out), S_OK);
  std::uint8_t* data = nullptr;
  // One frame more than the 1440-frame buffer is refused.
  EXPECT_EQ(out->get_buffer(1441, data), sim::AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(out->get_buffer(4, data), S_OK);
  const float written[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  std::memcpy(data, written, sizeof written);
  ASSERT_EQ(out->release_buffer(4, 0), S_OK);
  std::uint32_t padding = 0;
  ASSERT_EQ(render->get_current_padding(padding), S_OK);
  EXPECT_EQ(padding, 4u);

  // The loopback captured what was written.
  EXPECT_EQ(loop_event->wait(0), layer::Event::WaitResult::Signaled);
  std::shared_ptr<layer::AudioCaptureClient> in;
  ASSERT_EQ(loop->get_capture_service(in), S_OK);
  std::uint32_t next = 0;
  ASSERT_EQ(in->get_next_packet_size(next), S_OK);
  EXPECT_EQ(next, 4u);
  std::uint32_t got = 0, flags = 0;
  std::uint64_t qpc = 0;
  // The loopback packet gets a non-zero QPC timestamp, unlike a pushed capture packet given 0.
  ASSERT_EQ(in->get_buffer(data, got, flags, nullptr, &qpc), S_OK);
  ASSERT_EQ(got, 4u);
  EXPECT_NE(qpc, 0u);
  EXPECT_EQ(std::memcmp(data, written, sizeof written), 0);
  EXPECT_EQ(in->release_buffer(4), S_OK);

  // Asking for 6 frames when 4 were written returns the 4 padded with two zeros. This empties the
  // buffer and signals the render event again.
  EXPECT_EQ(sim->take_rendered(u"spk", 6), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f}));
  EXPECT_EQ(render_event->wait(0), layer::Event::WaitResult::Signaled);
  EXPECT_EQ(sim->rendered_frames(u"spk"), 0u);

  EXPECT_EQ(render->stop(), S_OK);
  // The loopback's start is logged with "(loopback)". Only the render client was stopped.
  EXPECT_EQ(sim->stream_log(), (std::vector<std::string>{"start spk", "start spk (loopback)", "stop spk"}));
  ASSERT_EQ(sim->client_infos(u"spk").size(), 2u);
  EXPECT_EQ(sim->client_infos(u"spk")[0].flags, 0x88040000u);
}

TEST_F(SimStreamsTest, CapturePacketsKeepFlagsTimestampsAndNullData) {
  std::shared_ptr<layer::Event> event;
  auto mic = open("mic", kFlags, 1'000'000, event);
  std::shared_ptr<layer::AudioCaptureClient> in;
  ASSERT_EQ(mic->get_capture_service(in), S_OK);
  std::shared_ptr<layer::AudioRenderClient> wrong;
  EXPECT_EQ(mic->get_render_service(wrong), sim::AUDCLNT_E_WRONG_ENDPOINT_TYPE);

  // Packet fields: samples, buffer flags, QPC, and whether get_buffer returns null data.
  // push_capture returns 1 while the client is started and 0 once it is stopped.
  EXPECT_EQ(sim->push_capture(u"mic", {{0.5f, 0.5f}, layer::AUDCLNT_BUFFERFLAGS_SILENT, 0, false}), 1u);
  EXPECT_EQ(sim->push_capture(u"mic", {{0.25f}, layer::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 777, true}), 1u);
  EXPECT_EQ(event->wait(0), layer::Event::WaitResult::Signaled);

  std::uint8_t* data = nullptr;
  std::uint32_t frames = 0, flags = 0;
  // Seeded with 99 to show that get_buffer overwrites both values.
  std::uint64_t position = 99, qpc = 99;
  ASSERT_EQ(in->get_buffer(data, frames, flags, &position, &qpc), S_OK);
  EXPECT_EQ(frames, 2u);
  EXPECT_EQ(flags, layer::AUDCLNT_BUFFERFLAGS_SILENT);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(qpc, 0u);
  ASSERT_EQ(in->release_buffer(2), S_OK);
  ASSERT_EQ(in->get_buffer(data, frames, flags, &position, &qpc), S_OK);
  EXPECT_EQ(frames, 1u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(flags, layer::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR);
  // The device position advances by the frames already delivered, so the second packet starts at
  // 2.
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(qpc, 777u);
  ASSERT_EQ(in->release_buffer(1), S_OK);
  std::uint32_t next = 1;
  ASSERT_EQ(in->get_next_packet_size(next), S_OK);
  EXPECT_EQ(next, 0u);

  // A stopped client gets nothing.
  ASSERT_EQ(mic->stop(), S_OK);
  EXPECT_EQ(sim->push_capture(u"mic", {{0.1f}}), 0u);
}

TEST_F(SimStreamsTest, LostDeviceAndScriptedFailures) {
  std::shared_ptr<layer::Event> event;
  auto mic = open("mic", kFlags, 1'000'000, event);
  std::shared_ptr<layer::AudioCaptureClient> in;
  ASSERT_EQ(mic->get_capture_service(in), S_OK);
  // The last field makes the failure fire once, as the next two calls show.
  sim->endpoint(u"mic").failures.set(Call::GetNextPacketSize, {layer::E_UNEXPECTED, 0, 0, 1});
  std::uint32_t next = 0;
  EXPECT_EQ(in->get_next_packet_size(next), layer::E_UNEXPECTED);
  EXPECT_EQ(in->get_next_packet_size(next), S_OK);

  (void)event->wait(0);
  sim->invalidate(u"mic");
  EXPECT_EQ(event->wait(0), layer::Event::WaitResult::Signaled);
  EXPECT_EQ(in->get_next_packet_size(next), layer::AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(mic->stop(), layer::AUDCLNT_E_DEVICE_INVALIDATED);
  // An invalidated endpoint is no longer listed.
  auto listed = list_endpoints(Direction::Capture);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(SimStreamsTest, ClientRulesAndEvents) {
  auto device = endpoint_by_id("mic");
  ASSERT_TRUE(device);
  std::shared_ptr<layer::AudioClient> client;
  ASSERT_EQ((*device)->activate_audio_client(client), S_OK);
  // Starting before initialize is refused.
  EXPECT_EQ(client->start(), sim::AUDCLNT_E_NOT_INITIALIZED);
  // Loopback is refused on a capture endpoint.
  EXPECT_EQ(client->initialize(layer::ShareMode::Shared, kFlags | layer::AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                               mono_float(48000)),
            sim::AUDCLNT_E_WRONG_ENDPOINT_TYPE);

  sim->failures().set(Call::CreateEvent, {layer::E_UNEXPECTED, layer::ERROR_NOT_ENOUGH_MEMORY, 0, 1});
  // Cleared first, so the check below shows that the failed create_event set the last error.
  layer::set_last_error(0);
  EXPECT_EQ(sim->create_event(), nullptr);
  EXPECT_EQ(layer::get_last_error(), layer::ERROR_NOT_ENOUGH_MEMORY);
  auto event = sim->create_event();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->wait(1), layer::Event::WaitResult::Timeout);
  // Two sets before a wait collapse into one signal.
  event->set();
  event->set();
  EXPECT_EQ(event->wait(0), layer::Event::WaitResult::Signaled);
  EXPECT_EQ(event->wait(0), layer::Event::WaitResult::Timeout);
  // The first close succeeds. Afterwards, waiting fails and a second close returns false.
  EXPECT_TRUE(event->close());
  EXPECT_EQ(event->wait(0), layer::Event::WaitResult::Failed);
  EXPECT_FALSE(event->close());
}

// A capture thread drains what the test pushes, woken by the client's event.
TEST_F(SimStreamsTest, ThreadWokenByTheEventDrainsEveryPacket) {
  std::shared_ptr<layer::Event> event;
  auto mic = open("mic", kFlags, 1'000'000, event);
  std::shared_ptr<layer::AudioCaptureClient> in;
  ASSERT_EQ(mic->get_capture_service(in), S_OK);
  constexpr int kPackets = 200;
  std::vector<float> received;
  layer::SpawnResult started = sim->spawn_thread("qm-capture", [&] {
    while (received.size() < kPackets) {
      // A wake can stand for several pushes, since sets collapse, so each wake drains every
      // pending packet. The 5000 ms timeout ends the thread rather than leaving join waiting.
      if (event->wait(5000) != layer::Event::WaitResult::Signaled) return;
      std::uint32_t next = 0;
      while (in->get_next_packet_size(next) == S_OK && next > 0) {
        std::uint8_t* data = nullptr;
        std::uint32_t frames = 0, flags = 0;
        if (in->get_buffer(data, frames, flags, nullptr, nullptr) != S_OK) return;
        const float* samples = reinterpret_cast<const float*>(data);
        received.insert(received.end(), samples, samples + frames);
        (void)in->release_buffer(frames);
      }
    }
  });
  ASSERT_TRUE(started.thread);
  // Each packet carries one sample equal to its index, so the check below also proves order.
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(sim->push_capture(u"mic", {{static_cast<float>(i)}}), 1u);
  started.thread->join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(received[i], static_cast<float>(i));
}

TEST_F(SimStreamsTest, ThreadStarts) {
  std::atomic<bool> ran{false};
  char name[16] = {};
  layer::SpawnResult started = sim->spawn_thread("qm-render-with-a-long-name", [&] {
    // The thread name buffer is 16 bytes with the terminator, so only the first 15 characters
    // appear, "qm-render-with-". threads_started keeps the full name.
    pthread_getname_np(pthread_self(), name, sizeof name);
    ran = true;
  });
  ASSERT_TRUE(started.thread);
  started.thread->join();
  EXPECT_TRUE(ran);
  EXPECT_STREQ(name, "qm-render-with-");
  EXPECT_EQ(sim->threads_started(), std::vector<std::string>{"qm-render-with-a-long-name"});

  // Queued failures apply one per spawn in order: the first refuses with OS error 11, and the
  // second refuses with 0, which comes back as no error code.
  sim->failures().then(Call::SpawnThread, {layer::E_UNEXPECTED, 11, 0, 1});
  sim->failures().then(Call::SpawnThread, {layer::E_UNEXPECTED, 0, 0, 1});
  layer::SpawnResult refused = sim->spawn_thread("qm-capture", [] {});
  EXPECT_FALSE(refused.thread);
  EXPECT_EQ(refused.os_error, 11u);
  refused = sim->spawn_thread("qm-capture", [] {});
  EXPECT_FALSE(refused.thread);
  EXPECT_EQ(refused.os_error, std::nullopt);
}

}  // namespace
}  // namespace qm_win
