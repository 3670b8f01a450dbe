/*
 * Simulates an audio backend for tests. A shared State holds the endpoints, the scripted failures
 * for each call, the live audio clients, a device clock and several logs. Each simulated object
 * (enumerator, collection, device, property store, session object, audio client, render or capture
 * service, event) keeps a pointer to that State, and most of its calls lock State's one mutex.
 * Stream calls check for a lost device first, then ask fail() for a scripted failure (session,
 * endpoint, backend), and only then do their work. Tests drive the simulation from outside: they
 * add endpoints, push capture packets, take rendered samples, advance the clock, invalidate
 * endpoints and read the logs.
 */
#include "qm-win/testing/sim_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "qm-core/utf8.hpp"

namespace qm_win::sim {

using layer::HResult;
using layer::S_OK;

// Only the source is locked; the new object's mutex is fresh, so nothing else can reach it yet.
Failures::Failures(const Failures& other) {
  std::lock_guard lock(other.mutex_);
  failures_ = other.failures_;
}

// The self-check keeps scoped_lock from locking one mutex twice. scoped_lock takes both mutexes
// without deadlock, even when two threads assign in opposite directions.
Failures& Failures::operator=(const Failures& other) {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    failures_ = other.failures_;
  }
  return *this;
}

// Replaces every failure already queued for the call with this one.
void Failures::set(Call call, Failure failure) {
  std::lock_guard lock(mutex_);
  failures_[call] = {failure};
}

// Queues the failure behind those already scripted for the call, so it applies only once they are
// used up.
void Failures::then(Call call, Failure failure) {
  std::lock_guard lock(mutex_);
  failures_[call].push_back(failure);
}

void Failures::clear(Call call) {
  std::lock_guard lock(mutex_);
  failures_.erase(call);
}

// Hands out the front failure for the call. A front with times > 0 is used that many times and
// then popped. A front with times == 0 never counts down, so it applies to every later call until
// it is cleared or replaced. Example: with times 2 it is returned twice, then the next queued
// failure or nothing. The copy is taken before the count drops.
std::optional<Failure> Failures::take(Call call) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  Failure& front = it->second.front();
  const Failure failure = front;
  if (front.times > 0 && --front.times == 0) it->second.pop_front();
  return failure;
}

// The UTF-8 input is stored as UTF-16 text.
layer::PropVariant text(std::string_view utf8) {
  layer::PropVariant v;
  v.type = layer::PropVariant::Type::Text;
  v.text = qm_core::utf8_to_utf16(utf8);
  return v;
}

layer::PropVariant number(std::uint32_t value) {
  layer::PropVariant v;
  v.type = layer::PropVariant::Type::UInt32;
  v.number = value;
  return v;
}

// A property value whose type is neither text nor a number.
layer::PropVariant other_type() {
  layer::PropVariant v;
  v.type = layer::PropVariant::Type::Other;
  return v;
}

namespace {

// Ids that do not convert from UTF-16 show as "(invalid id)" in logs and messages.
std::string utf8(std::u16string_view id) { return qm_core::utf16_to_utf8(id).value_or("(invalid id)"); }

// The live state of one audio client.
struct ClientState {
  // Index into both State::endpoints and State::invalidated.
  std::size_t endpoint = 0;
  bool initialized = false;
  bool loopback = false;
  // Set at initialize and never changed afterwards; it picks which side (render or capture) each
  // call uses.
  bool capture = false;  // capture data flows in: a capture endpoint, or loopback
  bool started = false;
  SimClientInfo info;
  std::shared_ptr<layer::Event> event;
  // render side
  std::vector<float> lease;
  // True between a render get_buffer and its release_buffer; a second get_buffer meanwhile answers
  // AUDCLNT_E_OUT_OF_ORDER.
  bool leasing = false;
  // Render frames released but not yet taken by take_rendered, one float per frame. Its size is
  // the queued padding, kept within buffer_frames by get_buffer.
  std::deque<float> written;
  std::uint64_t frames_rendered = 0;
  // On an endpoint that asks_below, take_rendered signals a request only while fewer frames than
  // this are left. The default (largest uint32) lets nearly every level through.
  std::uint32_t wake_below = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint32_t> lowest;  // since the render thread last asked
  std::uint32_t played_untold = 0;      // taken without asking since the last request
  std::optional<std::uint64_t> asked_at;  // the clock at the last request
  // capture side
  std::deque<SimPacket> packets;
  // The packet held between capture get_buffer and release_buffer; its samples back the data
  // pointer handed out.
  SimPacket current;
  bool holding = false;
  // Capture frames counted so far, including the gaps that packets announce through lost_before.
  std::uint64_t device_position = 0;

  // Without an event set through set_event_handle, signals are dropped.
  void signal() {
    if (event) event->set();
  }
};

}  // namespace

struct SimBackend::State {
  // Guards every field below except timeouts_held and running, which are atomic and read without
  // it.
  std::mutex mutex;
  // A deque, so references handed out by add_endpoint and endpoint() stay valid as more endpoints
  // are added.
  std::deque<SimEndpoint> endpoints;
  // Kept parallel to endpoints (pushed together in add_endpoint). An invalidated endpoint keeps
  // its place, so indices held by objects stay meaningful.
  std::vector<bool> invalidated;
  // Maps flow and role to an endpoint id. The id is looked up again on each request, so a default
  // that names no endpoint gives E_NOTFOUND.
  std::map<std::pair<layer::DataFlow, layer::Role>, std::u16string> defaults;
  Failures failures;
  std::uint32_t pid = 4242;
  // Held weakly: a client leaves the state once the code under test drops its AudioClient and
  // services. for_clients prunes expired entries.
  std::vector<std::weak_ptr<ClientState>> clients;
  std::vector<std::string> stream_log;
  std::vector<std::string> realtime_log;
  std::vector<std::string> threads;
  // Task handles start at 1 and only count up.
  layer::TaskHandle next_handle = 1;
  // Device clock in 100 ns ticks (padding_time scales it by 1e-7 to seconds); only advance_clock
  // moves it.
  std::uint64_t clock = 10'000'000;
  std::atomic<bool> timeouts_held{false};
  // Thread names that spawn_thread refuses, each with the OS error to report.
  std::map<std::string, std::uint32_t> refused_threads;
  // Shared with each spawned thread's body, so the count stays reachable while threads run, even
  // after the backend is gone.
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);

  // The scripted failure of a call: the session's, then the endpoint's, then the backend's.
  std::optional<Failure> fail(Call call, std::optional<std::size_t> endpoint = std::nullopt,
                              SimSession* session = nullptr) {
    // Only the first level that has a failure gives one up; the later levels keep theirs for the
    // next call.
    if (session) {
      if (auto f = session->failures.take(call)) return f;
    }
    if (endpoint) {
      if (auto f = endpoints[*endpoint].failures.take(call)) return f;
    }
    return failures.take(call);
  }

  // Linear search by exact id; the first match wins, so a duplicate id resolves to the earlier
  // endpoint.
  std::optional<std::size_t> find(std::u16string_view id) const {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      if (endpoints[i].id == id) return i;
    }
    return std::nullopt;
  }

  template <class F>
  void for_clients(std::size_t endpoint, F&& f) {
    // Expired clients are pruned before f runs; f runs under the caller's lock on each live client
    // of the endpoint.
    std::erase_if(clients, [](const std::weak_ptr<ClientState>& w) { return w.expired(); });
    for (auto& weak : clients) {
      if (auto c = weak.lock(); c && c->endpoint == endpoint) f(*c);
    }
  }
};

namespace {

using StatePtr = std::shared_ptr<SimBackend::State>;

// A call that hands out an object: `make` fills it and gives the result, unless the call is
// scripted to fail (a scripted S_OK hands out no object).
template <class T, class Make>
HResult hand_out(std::optional<Failure> failure, std::shared_ptr<T>& out, Make&& make) {
  // Resetting first leaves the out pointer empty on every failure, including one that `make`
  // returns.
  out.reset();
  if (failure) return failure->code;
  return make();
}

// An object that belongs to one endpoint of the simulated state.
class OfEndpoint {
 public:
  OfEndpoint(StatePtr s, std::size_t ep) : s_(std::move(s)), ep_(ep) {}

 protected:
  StatePtr s_;
  std::size_t ep_;
};

// ---- sessions

class SessionControl2 final : public layer::AudioSessionControl2 {
 public:
  SessionControl2(StatePtr s, std::size_t ep, std::size_t index) : s_(std::move(s)), ep_(ep), index_(index) {}
  HResult get_process_id(std::uint32_t& pid) override {
    std::lock_guard lock(s_->mutex);
    // `at` throws std::out_of_range if the index no longer names a session.
    SimSession& session = s_->endpoints[ep_].sessions.at(index_);
    if (auto f = s_->fail(Call::GetProcessId, ep_, &session)) return f->code;
    // A session without a pid answers E_UNEXPECTED instead of a number.
    if (!session.pid) return layer::E_UNEXPECTED;
    pid = *session.pid;
    return S_OK;
  }

 private:
  StatePtr s_;
  std::size_t ep_, index_;
};

class SessionControl final : public layer::AudioSessionControl {
 public:
  SessionControl(StatePtr s, std::size_t ep, std::size_t index) : s_(std::move(s)), ep_(ep), index_(index) {}
  HResult get_state(layer::AudioSessionState& state) override {
    std::lock_guard lock(s_->mutex);
    SimSession& session = s_->endpoints[ep_].sessions.at(index_);
    if (auto f = s_->fail(Call::GetState, ep_, &session)) return f->code;
    state = session.state;
    return S_OK;
  }
  HResult query_control2(std::shared_ptr<layer::AudioSessionControl2>& control) override {
    std::lock_guard lock(s_->mutex);
    SimSession& session = s_->endpoints[ep_].sessions.at(index_);
    return hand_out(s_->fail(Call::QueryControl2, ep_, &session), control, [&] {
      // The control names the session by endpoint and index, so each call reads the session as it
      // is then.
      control = std::make_shared<SessionControl2>(s_, ep_, index_);
      return S_OK;
    });
  }

 private:
  StatePtr s_;
  std::size_t ep_, index_;
};

class SessionEnumerator final : public layer::AudioSessionEnumerator, OfEndpoint {
 public:
  using OfEndpoint::OfEndpoint;
  HResult get_count(std::int32_t& count) override {
    std::lock_guard lock(s_->mutex);
    // Session counts take failures scripted on the endpoint or backend, not on a session.
    if (auto f = s_->fail(Call::SessionGetCount, ep_)) return f->code;
    count = static_cast<std::int32_t>(s_->endpoints[ep_].sessions.size());
    return S_OK;
  }
  HResult get_session(std::int32_t index, std::shared_ptr<layer::AudioSessionControl>& session) override {
    std::lock_guard lock(s_->mutex);
    // The scripted failure is taken before the range check, so it applies even to a bad index.
    return hand_out(s_->fail(Call::GetSession, ep_), session, [&] {
      if (index < 0 || static_cast<std::size_t>(index) >= s_->endpoints[ep_].sessions.size()) {
        session.reset();
        return E_INVALIDARG;
      }
      session = std::make_shared<SessionControl>(s_, ep_, static_cast<std::size_t>(index));
      return S_OK;
    });
  }
};

class SessionManager final : public layer::AudioSessionManager, OfEndpoint {
 public:
  using OfEndpoint::OfEndpoint;
  HResult get_session_enumerator(std::shared_ptr<layer::AudioSessionEnumerator>& sessions) override {
    std::lock_guard lock(s_->mutex);
    return hand_out(s_->fail(Call::GetSessionEnumerator, ep_), sessions, [&] {
      sessions = std::make_shared<SessionEnumerator>(s_, ep_);
      return S_OK;
    });
  }
};

// ---- streams

class RenderClient final : public layer::AudioRenderClient {
 public:
  RenderClient(StatePtr s, std::shared_ptr<ClientState> c) : s_(std::move(s)), c_(std::move(c)) {}
  HResult get_buffer(std::uint32_t frames, std::uint8_t*& data) override {
    std::lock_guard lock(s_->mutex);
    data = nullptr;
    // A lost device wins over scripted failures, which stay queued for a later call.
    if (s_->invalidated[c_->endpoint]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    if (auto f = s_->fail(Call::RenderGetBuffer, c_->endpoint)) return f->code;
    if (c_->leasing) return AUDCLNT_E_OUT_OF_ORDER;
    // Free space is the buffer size minus frames still queued: a 480-frame buffer holding 300
    // written frames allows at most 180.
    if (frames > c_->info.buffer_frames - c_->written.size()) return AUDCLNT_E_BUFFER_TOO_LARGE;
    // Unwritten samples show up as NaN.
    c_->lease.assign(frames, std::numeric_limits<float>::quiet_NaN());
    c_->leasing = true;
    // The pointer stays valid until the next get_buffer reassigns lease.
    data = reinterpret_cast<std::uint8_t*>(c_->lease.data());
    return S_OK;
  }
  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    std::lock_guard lock(s_->mutex);
    if (s_->invalidated[c_->endpoint]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    if (auto f = s_->fail(Call::RenderReleaseBuffer, c_->endpoint)) return f->code;
    // Releasing fewer frames than were leased is allowed; the rest of the lease is dropped.
    if (!c_->leasing || frames > c_->lease.size()) return E_INVALIDARG;
    c_->leasing = false;
    std::vector<float> samples(c_->lease.begin(), c_->lease.begin() + frames);
    if (flags & layer::AUDCLNT_BUFFERFLAGS_SILENT) std::fill(samples.begin(), samples.end(), 0.0f);
    c_->written.insert(c_->written.end(), samples.begin(), samples.end());
    // What is written to an endpoint is what its loopback clients capture.
    const std::uint32_t rate = std::max<std::uint32_t>(c_->info.format.samples_per_sec, 1);
    // Frames queued before these samples put their capture time that far past the clock. For
    // example, 480 frames ahead at 48,000 Hz gives 480 × 10,000,000 / 48,000 = 100,000 ticks, or
    // 10 ms.
    const std::uint64_t ahead = c_->written.size() - samples.size();
    const std::uint64_t qpc = s_->clock + ahead * 10'000'000ull / rate;
    c_->frames_rendered += frames;
    s_->for_clients(c_->endpoint, [&](ClientState& other) {
      // Only started loopback clients of the same endpoint get a packet, and an empty release
      // gives none.
      if (other.loopback && other.started && !samples.empty()) {
        other.packets.push_back(SimPacket{samples, 0, qpc, false});
        other.signal();
      }
    });
    return S_OK;
  }

 private:
  StatePtr s_;
  std::shared_ptr<ClientState> c_;
};

class CaptureClient final : public layer::AudioCaptureClient {
 public:
  CaptureClient(StatePtr s, std::shared_ptr<ClientState> c) : s_(std::move(s)), c_(std::move(c)) {}
  HResult get_next_packet_size(std::uint32_t& frames) override {
    std::lock_guard lock(s_->mutex);
    if (s_->invalidated[c_->endpoint]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    if (auto f = s_->fail(Call::GetNextPacketSize, c_->endpoint)) return f->code;
    // A packet without frames is still announced: some devices hand out such packets.
    frames = c_->packets.empty() ? 0 : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(c_->packets.front().samples.size()));
    return S_OK;
  }
  HResult get_buffer(std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                     std::uint64_t* device_position, std::uint64_t* qpc_position) override {
    std::lock_guard lock(s_->mutex);
    data = nullptr;
    frames = 0;
    flags = 0;
    if (s_->invalidated[c_->endpoint]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    if (auto f = s_->fail(Call::CaptureGetBuffer, c_->endpoint)) return f->code;
    // A held packet must be released before the next one is taken.
    if (c_->holding) return AUDCLNT_E_OUT_OF_ORDER;
    // An empty queue answers AUDCLNT_S_BUFFER_EMPTY, a success code, with no frames and no data.
    if (c_->packets.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    c_->current = std::move(c_->packets.front());
    c_->packets.pop_front();
    c_->holding = true;
    // The gap is added before the position is reported, so the position names the packet's first
    // frame. From position 0, a packet with lost_before 10 and 100 frames reports 10; its release
    // makes it 110.
    c_->device_position += c_->current.lost_before;
    frames = static_cast<std::uint32_t>(c_->current.samples.size());
    flags = c_->current.flags;
    // A null_data packet hands out its frame count and flags but a null pointer.
    if (!c_->current.null_data) data = reinterpret_cast<std::uint8_t*>(c_->current.samples.data());
    if (device_position) *device_position = c_->device_position;
    if (qpc_position) *qpc_position = c_->current.qpc;
    return S_OK;
  }
  HResult release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(s_->mutex);
    if (s_->invalidated[c_->endpoint]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    if (auto f = s_->fail(Call::CaptureReleaseBuffer, c_->endpoint)) return f->code;
    // A release must cover exactly the held packet's frames.
    if (!c_->holding || frames != c_->current.samples.size()) return E_INVALIDARG;
    c_->holding = false;
    c_->device_position += frames;
    return S_OK;
  }

 private:
  StatePtr s_;
  std::shared_ptr<ClientState> c_;
};

class AudioClient final : public layer::AudioClient {
 public:
  AudioClient(StatePtr s, std::shared_ptr<ClientState> c) : s_(std::move(s)), c_(std::move(c)) {}

  HResult initialize(layer::ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                     std::int64_t periodicity, const layer::WaveFormat& format) override {
    std::lock_guard lock(s_->mutex);
    // needs_init is false here, so a fresh client can pass the common checks.
    if (auto h = common(Call::Initialize, false)) return *h;
    if (c_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    const bool loopback = (flags & layer::AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    const bool capture_endpoint = s_->endpoints[c_->endpoint].flow == layer::DataFlow::Capture;
    // Loopback is only allowed on render endpoints.
    if (loopback && capture_endpoint) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    // block_align must equal channels × bits / 8; for example, 2 channels of 32 bits need 8.
    if (format.channels == 0 || format.samples_per_sec == 0 ||
        format.block_align != format.channels * format.bits_per_sample / 8 || buffer_duration < 0)
      return E_INVALIDARG;
    c_->initialized = true;
    c_->loopback = loopback;
    c_->capture = loopback || capture_endpoint;
    // A zero duration means 100,000 ticks (10 ms).
    const std::int64_t duration = buffer_duration > 0 ? buffer_duration : 100'000;
    // Rounds up to whole frames: 100,000 ticks at 44,100 Hz give 441 frames, and 1 tick at 48,000
    // Hz gives 1 frame, not 0.
    const auto frames = static_cast<std::uint32_t>(
        (duration * static_cast<std::int64_t>(format.samples_per_sec) + 9'999'999) / 10'000'000);
    c_->info = SimClientInfo{mode, flags, buffer_duration, periodicity, format, frames, false};
    return S_OK;
  }

  // Capture and loopback clients answer false; render clients report the endpoint's keeps_time
  // flag.
  bool keeps_time() const override {
    std::lock_guard lock(s_->mutex);
    return !c_->capture && s_->endpoints[c_->endpoint].keeps_time;
  }

  std::uint32_t granted_frames() const override {
    std::lock_guard lock(s_->mutex);
    return c_->capture ? 0 : s_->endpoints[c_->endpoint].granted;
  }

  // Read by take_rendered when it decides whether to signal.
  void wake_below(std::uint32_t frames) override {
    std::lock_guard lock(s_->mutex);
    c_->wake_below = frames;
  }

  // The clock at the last request, in seconds: 10,000,000 ticks give 1.0. Empty for capture
  // clients, on endpoints without tells_at_requests, and before any request.
  std::optional<double> padding_time() const override {
    std::lock_guard lock(s_->mutex);
    if (c_->capture || !s_->endpoints[c_->endpoint].tells_at_requests || !c_->asked_at) return std::nullopt;
    return static_cast<double>(*c_->asked_at) * 1e-7;
  }

  // Hands out the lowest padding take_rendered has recorded since the last call and clears it, so
  // a second call with no takes in between returns empty.
  std::optional<std::uint32_t> lowest_padding() override {
    std::lock_guard lock(s_->mutex);
    if (c_->capture || !s_->endpoints[c_->endpoint].asks_below) return std::nullopt;
    return std::exchange(c_->lowest, std::nullopt);
  }

  HResult get_buffer_size(std::uint32_t& frames) override {
    std::lock_guard lock(s_->mutex);
    if (auto h = common(Call::GetBufferSize)) return *h;
    frames = c_->info.buffer_frames;
    return S_OK;
  }

  HResult set_event_handle(std::shared_ptr<layer::Event> event) override {
    std::lock_guard lock(s_->mutex);
    if (auto h = common(Call::SetEventHandle)) return *h;
    if (!event) return E_INVALIDARG;
    c_->event = std::move(event);
    return S_OK;
  }

  HResult get_current_padding(std::uint32_t& frames) override {
    std::lock_guard lock(s_->mutex);
    if (auto h = common(Call::GetCurrentPadding)) return *h;
    if (c_->capture) {
      // Capture padding is the size of the next packet only, not of all queued packets.
      frames = c_->packets.empty() ? 0 : static_cast<std::uint32_t>(c_->packets.front().samples.size());
    } else {
      // played_untold keeps frames taken since the last request counted as queued, so on a
      // tells_at_requests endpoint the padding stays at its level at that request. Each render
      // look also counts toward render_looks.
      frames = static_cast<std::uint32_t>(c_->written.size()) + c_->played_untold;
      ++s_->endpoints[c_->endpoint].render_looks;
    }
    return S_OK;
  }

  HResult start() override {
    std::lock_guard lock(s_->mutex);
    // Logged before the checks, so failed and repeated starts appear in the log too.
    s_->stream_log.push_back(log_line("start"));
    if (auto h = common(Call::Start)) return *h;
    if (c_->started) return AUDCLNT_E_NOT_STOPPED;
    c_->started = true;
    c_->info.started = true;
    if (!c_->capture) {
      c_->signal();  // an empty render buffer asks for data at once
      // The first request is stamped at the current clock.
      c_->asked_at = s_->clock;
    }
    return S_OK;
  }

  HResult stop() override {
    std::lock_guard lock(s_->mutex);
    s_->stream_log.push_back(log_line("stop"));
    if (auto h = common(Call::Stop)) return *h;
    // Stopping a client that is not running answers S_FALSE, a success code.
    if (!c_->started) return S_FALSE;
    c_->started = false;
    c_->info.started = false;
    return S_OK;
  }

  HResult get_render_service(std::shared_ptr<layer::AudioRenderClient>& client) override {
    std::lock_guard lock(s_->mutex);
    // The scripted failure is taken first; common(nullopt) then checks for a lost device and
    // initialisation without taking another failure.
    return hand_out(s_->fail(Call::GetRenderService, c_->endpoint), client, [&] {
      if (auto h = common(std::nullopt)) return *h;
      if (c_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      client = std::make_shared<RenderClient>(s_, c_);
      return S_OK;
    });
  }

  HResult get_capture_service(std::shared_ptr<layer::AudioCaptureClient>& client) override {
    std::lock_guard lock(s_->mutex);
    return hand_out(s_->fail(Call::GetCaptureService, c_->endpoint), client, [&] {
      if (auto h = common(std::nullopt)) return *h;
      if (!c_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      client = std::make_shared<CaptureClient>(s_, c_);
      return S_OK;
    });
  }

 private:
  // The checks every call makes: a lost device, a scripted failure, an uninitialised client.
  std::optional<HResult> common(std::optional<Call> call, bool needs_init = true) {
    // A lost device answers before fail() runs, so scripted failures are not used up on it.
    if (s_->invalidated[c_->endpoint]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    if (call) {
      if (auto f = s_->fail(*call, c_->endpoint)) return f->code;
    }
    if (needs_init && !c_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    return std::nullopt;
  }

  std::string log_line(std::string_view verb) const {
    // For example, "start" followed by the endpoint id and " (loopback)" for loopback clients.
    return fmt::format("{} {}{}", verb, utf8(s_->endpoints[c_->endpoint].id), c_->loopback ? " (loopback)" : "");
  }

  StatePtr s_;
  std::shared_ptr<ClientState> c_;
};

// ---- events

// An event whose waits can be scripted to fail.
class SimEvent final : public layer::Event {
 public:
  SimEvent(StatePtr s, std::shared_ptr<layer::Event> inner) : s_(std::move(s)), inner_(std::move(inner)) {}
  void set() override { inner_->set(); }
  WaitResult wait(std::uint32_t timeout_ms) override {
    {
      // The lock covers only the failure check; it is released before waiting, so other calls,
      // including set through a client's signal, are not blocked.
      std::lock_guard lock(s_->mutex);
      // A scripted failure sets the last error and fails without waiting.
      if (auto f = s_->fail(Call::EventWait)) {
        layer::set_last_error(f->last_error);
        return WaitResult::Failed;
      }
    }
    for (;;) {
      // While timeouts are held, the wait runs in 20 ms slices and loops on each timeout, so no
      // timeout is returned. The flag is reread each slice, so releasing the hold lets the next
      // timeout through.
      const WaitResult result = inner_->wait(s_->timeouts_held.load() ? 20 : timeout_ms);
      if (result != WaitResult::Timeout || !s_->timeouts_held.load()) return result;
    }
  }
  bool close() override { return inner_->close(); }

 private:
  StatePtr s_;
  std::shared_ptr<layer::Event> inner_;
};

// ---- devices

class PropertyStore final : public layer::PropertyStore, OfEndpoint {
 public:
  using OfEndpoint::OfEndpoint;
  HResult get_value(layer::PropertyKey key, layer::PropVariant& value) override {
    std::lock_guard lock(s_->mutex);
    const SimEndpoint& e = s_->endpoints[ep_];
    value = layer::PropVariant{};
    // A per-key failure returns its code with an empty value. These failures sit on the endpoint
    // and are not used up.
    if (auto it = e.property_failures.find(key); it != e.property_failures.end()) return it->second;
    // Keys outside the switch answer S_OK with an empty value.
    switch (key) {
      case layer::PropertyKey::DeviceFriendlyName: value = e.name; break;
      case layer::PropertyKey::AudioEndpointFormFactor: value = e.form_factor; break;
      case layer::PropertyKey::DeviceInterfaceFriendlyName: value = e.adapter; break;
    }
    return S_OK;
  }
};

class Device final : public layer::Device, OfEndpoint {
 public:
  using OfEndpoint::OfEndpoint;
  HResult get_id(std::u16string& id) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->fail(Call::GetId, ep_)) return f->code;
    id = s_->endpoints[ep_].id;
    return S_OK;
  }
  HResult open_property_store(std::shared_ptr<layer::PropertyStore>& store) override {
    std::lock_guard lock(s_->mutex);
    return hand_out(s_->fail(Call::OpenPropertyStore, ep_), store, [&] {
      store = std::make_shared<PropertyStore>(s_, ep_);
      return S_OK;
    });
  }
  HResult activate_audio_client(std::shared_ptr<layer::AudioClient>& client) override {
    std::lock_guard lock(s_->mutex);
    return hand_out(s_->fail(Call::ActivateAudioClient, ep_), client, [&] {
      // The scripted failure is taken before the lost-device check.
      if (s_->invalidated[ep_]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
      auto state = std::make_shared<ClientState>();
      state->endpoint = ep_;
      // The backend keeps only a weak pointer; the AudioClient and the services it hands out hold
      // the state.
      s_->clients.push_back(state);
      client = std::make_shared<AudioClient>(s_, std::move(state));
      return S_OK;
    });
  }
  HResult activate_session_manager(std::shared_ptr<layer::AudioSessionManager>& manager) override {
    std::lock_guard lock(s_->mutex);
    return hand_out(s_->fail(Call::ActivateSessionManager, ep_), manager, [&] {
      if (s_->invalidated[ep_]) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
      manager = std::make_shared<SessionManager>(s_, ep_);
      return S_OK;
    });
  }
};

class DeviceCollection final : public layer::DeviceCollection {
 public:
  // members is a snapshot of endpoint indices taken at enumeration; endpoints added or invalidated
  // later do not change it.
  DeviceCollection(StatePtr s, std::vector<std::size_t> members) : s_(std::move(s)), members_(std::move(members)) {}
  HResult get_count(std::uint32_t& count) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->fail(Call::CollectionGetCount)) return f->code;
    count = static_cast<std::uint32_t>(members_.size());
    return S_OK;
  }
  HResult item(std::uint32_t index, std::shared_ptr<layer::Device>& device) override {
    std::lock_guard lock(s_->mutex);
    device.reset();
    // The range check comes before the scripted failure, so a bad index uses none up.
    if (index >= members_.size()) return E_INVALIDARG;
    // Item failures are scripted on the endpoint at that place (or on the whole backend).
    return hand_out(s_->fail(Call::CollectionItem, members_[index]), device, [&] {
      device = std::make_shared<Device>(s_, members_[index]);
      return S_OK;
    });
  }

 private:
  StatePtr s_;
  std::vector<std::size_t> members_;
};

class DeviceEnumerator final : public layer::DeviceEnumerator {
 public:
  explicit DeviceEnumerator(StatePtr s) : s_(std::move(s)) {}
  HResult enum_audio_endpoints(layer::DataFlow flow, std::uint32_t state_mask,
                               std::shared_ptr<layer::DeviceCollection>& devices) override {
    std::lock_guard lock(s_->mutex);
    return hand_out(s_->fail(Call::EnumAudioEndpoints), devices, [&] {
      std::vector<std::size_t> members;
      for (std::size_t i = 0; i < s_->endpoints.size(); ++i) {
        const SimEndpoint& e = s_->endpoints[i];
        // state_mask is a bit mask. Invalidated endpoints drop out of new enumerations even when
        // their state matches.
        if (e.flow == flow && (e.state & state_mask) != 0 && !s_->invalidated[i]) members.push_back(i);
      }
      devices = std::make_shared<DeviceCollection>(s_, std::move(members));
      return S_OK;
    });
  }
  HResult get_default_audio_endpoint(layer::DataFlow flow, layer::Role role,
                                     std::shared_ptr<layer::Device>& device) override {
    std::lock_guard lock(s_->mutex);
    return hand_out(s_->fail(Call::GetDefaultAudioEndpoint), device, [&] {
      auto it = s_->defaults.find({flow, role});
      std::optional<std::size_t> ep;
      if (it != s_->defaults.end()) ep = s_->find(it->second);
      // E_NOTFOUND covers both a role with no default and a default id that names no endpoint.
      if (!ep) return layer::E_NOTFOUND;
      device = std::make_shared<Device>(s_, *ep);
      return S_OK;
    });
  }
  HResult get_device(const std::u16string& id, std::shared_ptr<layer::Device>& device) override {
    std::lock_guard lock(s_->mutex);
    device.reset();
    const std::optional<std::size_t> ep = s_->find(id);
    // For an unknown id only backend-level failures apply; otherwise the result is E_NOTFOUND.
    return hand_out(s_->fail(Call::GetDevice, ep), device, [&] {
      if (!ep) return layer::E_NOTFOUND;
      device = std::make_shared<Device>(s_, *ep);
      return S_OK;
    });
  }

 private:
  StatePtr s_;
};

}  // namespace

// ---- SimBackend

SimBackend::SimBackend() : state_(std::make_shared<State>()) {}
SimBackend::~SimBackend() = default;

// The returned reference stays valid as more endpoints are added, because endpoints is a deque.
SimEndpoint& SimBackend::add_endpoint(SimEndpoint endpoint) {
  std::lock_guard lock(state_->mutex);
  state_->endpoints.push_back(std::move(endpoint));
  state_->invalidated.push_back(false);
  return state_->endpoints.back();
}

SimEndpoint& SimBackend::endpoint(std::u16string_view id) {
  std::lock_guard lock(state_->mutex);
  const auto index = state_->find(id);
  // An unknown id throws std::out_of_range rather than returning.
  if (!index) throw std::out_of_range(fmt::format("no simulated endpoint {}", utf8(id)));
  return state_->endpoints[*index];
}

// An empty id removes the default, so later lookups for that flow and role give E_NOTFOUND.
void SimBackend::set_default(layer::DataFlow flow, layer::Role role, std::optional<std::u16string> id) {
  std::lock_guard lock(state_->mutex);
  if (id) {
    state_->defaults[{flow, role}] = *std::move(id);
  } else {
    state_->defaults.erase({flow, role});
  }
}

// Failures has its own mutex, so scripting through this reference takes no backend lock.
Failures& SimBackend::failures() { return state_->failures; }

void SimBackend::set_process_id(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->pid = pid;
}

// Copies the packet to each started, initialized, non-loopback capture client of the endpoint and
// signals it. Returns how many clients got it, or 0 for an unknown id. Loopback clients get data
// only from render release_buffer.
std::size_t SimBackend::push_capture(std::u16string_view id, const SimPacket& packet) {
  std::lock_guard lock(state_->mutex);
  const auto index = state_->find(id);
  if (!index) return 0;
  std::size_t reached = 0;
  state_->for_clients(*index, [&](ClientState& c) {
    if (c.initialized && c.capture && !c.loopback && c.started) {
      c.packets.push_back(packet);
      c.signal();
      ++reached;
    }
  });
  return reached;
}

// Sums the first `frames` queued samples of each started, initialized render client into one mix
// and removes them from the clients. An unknown id gives silence.
std::vector<float> SimBackend::take_rendered(std::u16string_view id, std::size_t frames, bool ask) {
  std::lock_guard lock(state_->mutex);
  std::vector<float> mix(frames, 0.0f);
  const auto index = state_->find(id);
  if (!index) return mix;
  state_->for_clients(*index, [&](ClientState& c) {
    if (!c.initialized || c.capture || !c.started) return;
    // A client with fewer frames adds nothing past its end: if 480 are asked and it holds 300,
    // mix[300..479] get nothing from it.
    const std::size_t n = std::min(frames, c.written.size());
    for (std::size_t i = 0; i < n; ++i) mix[i] += c.written[i];
    c.written.erase(c.written.begin(), c.written.begin() + static_cast<std::ptrdiff_t>(n));
    const auto left = static_cast<std::uint32_t>(c.written.size());
    // On tells_at_requests endpoints a request clears played_untold and stamps asked_at; a take
    // without one adds to played_untold, so get_current_padding keeps reporting the level at the
    // last request.
    if (state_->endpoints[c.endpoint].tells_at_requests) {
      if (ask) {
        c.played_untold = 0;
        c.asked_at = state_->clock;
      } else {
        c.played_untold += static_cast<std::uint32_t>(n);
      }
    }
    // Signalling depends on the endpoint. Without asks_below, every request signals. With
    // asks_below, a request signals only when left < wake_below; otherwise left goes into lowest.
    // Example: wake_below 480 with 300 left signals, with 600 left it records 600.
    const bool asks_below = state_->endpoints[c.endpoint].asks_below;
    if (ask && (!asks_below || left < c.wake_below)) c.signal();
    else if (asks_below) c.lowest = std::min(c.lowest.value_or(left), left);
  });
  return mix;
}

// The largest backlog among render clients, not their sum.
std::size_t SimBackend::rendered_frames(std::u16string_view id) {
  std::lock_guard lock(state_->mutex);
  std::size_t most = 0;
  if (const auto index = state_->find(id)) {
    state_->for_clients(*index, [&](ClientState& c) {
      if (!c.capture) most = std::max(most, c.written.size());
    });
  }
  return most;
}

std::uint64_t SimBackend::render_looks(std::u16string_view id) {
  std::lock_guard lock(state_->mutex);
  const auto index = state_->find(id);
  return index ? state_->endpoints[*index].render_looks : 0;
}

// Signals every client so a waiting thread wakes and meets AUDCLNT_E_DEVICE_INVALIDATED on its
// next call. The endpoint stays in the list, hidden from enumeration.
void SimBackend::invalidate(std::u16string_view id) {
  std::lock_guard lock(state_->mutex);
  const auto index = state_->find(id);
  if (!index) return;
  state_->invalidated[*index] = true;
  state_->for_clients(*index, [](ClientState& c) { c.signal(); });
}

// Copies of the infos as they are now, for initialized clients only.
std::vector<SimClientInfo> SimBackend::client_infos(std::u16string_view id) {
  std::lock_guard lock(state_->mutex);
  std::vector<SimClientInfo> infos;
  if (const auto index = state_->find(id)) {
    state_->for_clients(*index, [&](ClientState& c) {
      if (c.initialized) infos.push_back(c.info);
    });
  }
  return infos;
}

std::uint64_t SimBackend::device_clock() {
  std::lock_guard lock(state_->mutex);
  return state_->clock;
}

void SimBackend::advance_clock(std::uint64_t ticks) {
  std::lock_guard lock(state_->mutex);
  // This moves the capture stamps of later loopback packets and the next asked_at.
  state_->clock += ticks;
}

// Atomic and unlocked; a wait in progress sees the change at its next 20 ms slice.
void SimBackend::hold_wait_timeouts(bool held) { state_->timeouts_held.store(held); }

// The performance counter and the device clock are one value.
std::uint64_t SimBackend::performance_counter() { return device_clock(); }

// A later entry for the same name replaces the earlier error.
void SimBackend::refuse_thread(std::string name, std::uint32_t os_error) {
  std::lock_guard lock(state_->mutex);
  state_->refused_threads[std::move(name)] = os_error;
}

std::size_t SimBackend::running_threads() { return state_->running->load(); }

std::vector<std::string> SimBackend::stream_log() {
  std::lock_guard lock(state_->mutex);
  return state_->stream_log;
}

std::vector<std::string> SimBackend::realtime_log() {
  std::lock_guard lock(state_->mutex);
  return state_->realtime_log;
}

std::vector<std::string> SimBackend::threads_started() {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

HResult SimBackend::create_device_enumerator(std::shared_ptr<layer::DeviceEnumerator>& enumerator) {
  std::lock_guard lock(state_->mutex);
  return hand_out(state_->fail(Call::CreateDeviceEnumerator), enumerator, [&] {
    enumerator = std::make_shared<DeviceEnumerator>(state_);
    return S_OK;
  });
}

std::shared_ptr<layer::Event> SimBackend::create_event() {
  {
    std::lock_guard lock(state_->mutex);
    // A scripted failure sets the last error and hands out no event.
    if (auto f = state_->fail(Call::CreateEvent)) {
      layer::set_last_error(f->last_error);
      return nullptr;
    }
  }
  // The base Backend's event is created after the lock is dropped and wrapped so that its waits
  // can be scripted.
  return std::make_shared<SimEvent>(state_, Backend::create_event());
}

std::uint32_t SimBackend::current_process_id() {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

bool SimBackend::set_thread_power_throttling(const layer::PowerThrottlingState& s) {
  std::lock_guard lock(state_->mutex);
  // Logged before the failure check, so failed attempts appear in realtime_log too.
  state_->realtime_log.push_back(
      fmt::format("SetThreadInformation {} {} {}", s.version, s.control_mask, s.state_mask));
  if (auto f = state_->fail(Call::SetThreadPowerThrottling)) {
    layer::set_last_error(f->last_error);
    return false;
  }
  return true;
}

bool SimBackend::set_process_power_throttling(const layer::PowerThrottlingState& s) {
  std::lock_guard lock(state_->mutex);
  state_->realtime_log.push_back(
      fmt::format("SetProcessInformation {} {} {}", s.version, s.control_mask, s.state_mask));
  if (auto f = state_->fail(Call::SetProcessPowerThrottling)) {
    layer::set_last_error(f->last_error);
    return false;
  }
  return true;
}

layer::TaskHandle SimBackend::av_set_mm_thread_characteristics(std::u16string_view task_name,
                                                               std::uint32_t& task_index) {
  std::lock_guard lock(state_->mutex);
  state_->realtime_log.push_back(fmt::format("AvSetMmThreadCharacteristicsW {}", utf8(task_name)));
  // A scripted failure returns the handle scripted with it and leaves task_index unchanged.
  if (auto f = state_->fail(Call::AvSetMmThreadCharacteristics)) {
    layer::set_last_error(f->last_error);
    return f->handle;
  }
  task_index = 1;
  return state_->next_handle++;
}

bool SimBackend::av_revert_mm_thread_characteristics(layer::TaskHandle) {
  std::lock_guard lock(state_->mutex);
  state_->realtime_log.push_back("AvRevertMmThreadCharacteristics");
  if (auto f = state_->fail(Call::AvRevertMmThreadCharacteristics)) {
    layer::set_last_error(f->last_error);
    return false;
  }
  return true;
}

layer::SpawnResult SimBackend::spawn_thread(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(state_->mutex);
    std::optional<std::uint32_t> refusal;
    // A refusal by name overrides the error of a scripted failure.
    if (auto f = state_->fail(Call::SpawnThread)) refusal = f->last_error;
    if (auto it = state_->refused_threads.find(name); it != state_->refused_threads.end()) refusal = it->second;
    if (refusal) {
      layer::SpawnResult refused;
      // An error of 0 refuses the thread without setting os_error.
      if (*refusal != 0) refused.os_error = *refusal;
      return refused;
    }
    // Only threads that pass both checks are recorded in threads_started.
    state_->threads.push_back(name);
  }
  auto running = state_->running;
  // The count rises before the thread exists, so running_threads already includes a thread that
  // has not yet begun.
  running->fetch_add(1);
  auto result = Backend::spawn_thread(std::move(name), [running, body = std::move(body)]() mutable {
    // Done's destructor lowers the count when the lambda exits by return or by unwinding, after
    // body has been cleared.
    struct Done {
      std::atomic<std::size_t>& count;
      ~Done() { count.fetch_sub(1); }
    } done{*running};
    body();
    body = nullptr;  // what the body owns goes before the thread counts as finished
  });
  // A spawn that yields no thread takes its count back.
  if (!result.thread) running->fetch_sub(1);
  return result;
}

}  // namespace qm_win::sim
