#include "qm-win/pulse_backend.hpp"

#include <pulse/pulseaudio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qm-core/log.hpp"
#include "qm-core/spsc_ring.hpp"
#include "qm-core/utf8.hpp"
#include "qm-win/capture_clock.hpp"
#include "qm-win/pulse_client_config.hpp"
#include "qm-win/realtime.hpp"

namespace qm_win::pulse {

namespace {

using layer::HResult;
using layer::S_OK;

constexpr HResult kWrongEndpointType = layer::hresult(0x88890003);
constexpr HResult kNotInitialized = layer::hresult(0x88890001);
constexpr HResult kAlreadyInitialized = layer::hresult(0x88890002);
constexpr HResult kOutOfOrder = layer::hresult(0x88890007);
constexpr HResult kBufferTooLarge = layer::hresult(0x88890006);
constexpr HResult kInvalidArg = layer::hresult(0x80070057);
constexpr HResult kTimeout = layer::hresult_from_win32(ERROR_TIMEOUT);

// Seconds on the monotonic clock, the clock `performance_counter` reads.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string prop(pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? std::string(value) : std::string();
}

// ---- What the server lists ----------------------------------------------------------------------

struct DeviceInfo {
  std::string name;
  std::string description;
  std::string form_factor;
  std::string adapter;
  std::string monitor;  // sinks: the monitor source
  std::uint32_t index = 0;
  bool capture = false;
};

struct SourceInfo {
  std::string name;
  std::string master;  // "device.master_device"
  std::uint32_t index = 0;
  std::uint32_t owner_module = PA_INVALID_INDEX;
  bool monitor = false;
};

struct Listing {
  std::vector<DeviceInfo> devices;
  std::vector<SourceInfo> sources;
};

struct SessionInfo {
  bool corked = false;
  std::optional<std::uint32_t> pid;
};

// One recording client of a source.
struct RecordingInfo {
  std::uint32_t source = PA_INVALID_INDEX;
  std::uint32_t owner_module = PA_INVALID_INDEX;
  SessionInfo session;
};

// The server's default sink and source.
struct Defaults {
  std::string sink;
  std::string source;
};

// ---- The connection -----------------------------------------------------------------------------

struct StreamState;

// The threaded main loop and the context. Every call into the library from the controller's side is
// made holding the loop's lock; the callbacks run on the loop's thread with the lock held. The audio
// threads never take the lock: they meet the loop's thread only in each stream's lock-free rings and
// atomics.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  PulseOptions options;  // what it was made with (its deadline; the streams' own connections)
  std::atomic<bool> dead{false};  // the context failed or ended
  bool timed_out = false;         // under the lock: the last wait ran past the deadline
  // The listing connection watches the server's devices, defaults and recordings: while the server
  // announces no change, a listing is answered from what it last said (all under the lock).
  bool watching = false;
  std::uint64_t changes = 0;  // changes announced so far
  std::optional<Listing> sinks;
  std::optional<Listing> sources;
  std::optional<Defaults> defaults;
  std::optional<std::vector<RecordingInfo>> recordings;
  // The streams whose clients learn of a lost connection; each removes itself when it goes. Raw
  // pointers, so the loop's thread never holds (and never releases) a stream.
  std::vector<StreamState*> streams;  // under the lock
  // The server is PipeWire's (it says so in its name), whose graph runs at one cycle for every stream
  // (graph_cycle). Asked once by the listing connection; the streams' own connections take it from there,
  // so that opening a stream costs no extra round trip. Set before the connection is handed out.
  bool pipewire = false;

  ~Connection();
  void lock() { pa_threaded_mainloop_lock(loop); }
  void unlock() { pa_threaded_mainloop_unlock(loop); }

  // With the lock held: waits until `done` holds; false when the connection is lost or the deadline
  // passes first (then `timed_out` is set). A server that is slow to answer is not a lost one: the
  // streams keep running, and only this call fails.
  bool wait(const std::function<bool()>& done) {
    timed_out = false;
    const auto end = std::chrono::steady_clock::now() + options.deadline;
    while (!done()) {
      if (dead) return false;
      if (std::chrono::steady_clock::now() > end) {
        timed_out = true;
        return false;
      }
      unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock();
    }
    return true;
  }

  // With the lock held: runs an operation to its end. The code of a failure.
  HResult finish(pa_operation* op) {
    if (!op) return dead ? layer::AUDCLNT_E_DEVICE_INVALIDATED : layer::E_UNEXPECTED;
    const bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const bool cancelled = pa_operation_get_state(op) == PA_OPERATION_CANCELLED;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done && timed_out) return kTimeout;
    if (dead) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    if (cancelled) return layer::E_UNEXPECTED;
    return S_OK;
  }

  void lose();

  // A change was announced: what the server said before no longer holds.
  void forget() {
    ++changes;
    sinks.reset();
    sources.reset();
    defaults.reset();
    recordings.reset();
  }
};

// With the lock held: `ask`'s answer. A watching connection keeps it in `kept` and gives it again until
// the server announces a change; an answer that a change overtook while it came is not kept.
template <class T, class Ask>
HResult remembered(Connection& c, std::optional<T>& kept, T& out, Ask ask) {
  if (c.watching && kept && !c.dead) {
    out = *kept;
    return S_OK;
  }
  const std::uint64_t seen = c.changes;
  if (const HResult hr = ask(out); layer::failed(hr)) return hr;
  if (c.watching && c.changes == seen) kept = out;
  return S_OK;
}

class Locked {
 public:
  explicit Locked(Connection& c) : c_(c) { c_.lock(); }
  ~Locked() { c_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Connection& c_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

void on_context_state(pa_context* context, void* data);

// Whether a connection's loop thread carries audio (a stream's own connection) or only listings.
enum class LoopKind : std::uint8_t { Listing, Audio };

// A new connection to the server, its loop's thread running.
HResult connect(const PulseOptions& options, LoopKind kind, ConnectionPtr& out) {
  auto c = std::make_shared<Connection>();
  c->options = options;
  c->loop = pa_threaded_mainloop_new();
  if (!c->loop) return layer::E_UNEXPECTED;
  c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), options.application_name);
  if (!c->context) return layer::E_UNEXPECTED;
  pa_context_set_state_callback(c->context, on_context_state, c.get());
  if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  if (pa_threaded_mainloop_start(c->loop) < 0) return layer::E_UNEXPECTED;
  {
    Locked lock(*c);
    // A stream's loop thread carries its audio between the server and the audio threads' rings: at
    // normal priority a busy machine starves it and the server's buffers run dry. The listing
    // connection's thread carries no audio and stays at normal priority.
    if (kind == LoopKind::Audio) {
      pa_mainloop_api_once(
          pa_threaded_mainloop_get_api(c->loop),
          [](pa_mainloop_api*, void*) {
            // The loop's thread blocks every signal; a real-time thread must take SIGXCPU itself, which
            // drops it to normal scheduling before the real-time CPU limit ends the process.
            sigset_t cpu_limit;
            sigemptyset(&cpu_limit);
            sigaddset(&cpu_limit, SIGXCPU);
            (void)pthread_sigmask(SIG_UNBLOCK, &cpu_limit, nullptr);
            raise_thread_for_life(MmcssTask::ProAudio);
          },
          nullptr);
    }
    const bool ready = c->wait([&] { return pa_context_get_state(c->context) == PA_CONTEXT_READY; });
    if (!ready) return c->timed_out ? kTimeout : AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (kind == LoopKind::Listing) {
      pa_operation* op = pa_context_get_server_info(
          c->context,
          [](pa_context*, const pa_server_info* info, void* data) {
            if (!info || !info->server_name) return;
            static_cast<Connection*>(data)->pipewire =
                std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
          },
          c.get());
      if (const HResult hr = c->finish(op); layer::failed(hr)) return hr;
    }
  }
  out = c;
  return S_OK;
}

// ---- Streams ------------------------------------------------------------------------------------

// One captured piece as the loop's thread hands it to the capture thread; its samples follow in the
// sample ring, except for a silent piece.
struct PieceHeader {
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;     // AUDCLNT_BUFFERFLAGS_*
  std::uint64_t position = 0;  // of its first frame in the stream, counting every frame lost before it
  double time = 0.0;           // of its first frame, seconds on the monotonic clock
};

// Pieces of a capture stream are at most this long (10 ms at 48 kHz).
constexpr std::uint32_t kPieceDivisor = 100;
// Piece headers a capture stream's ring holds.
constexpr std::size_t kPieceSlots = 1024;
// Seconds of samples a capture stream's ring holds, whatever the buffer length asked: the capture thread
// may be held up for a few hundred milliseconds on a busy machine, and what the server delivered in the
// meantime waits for it instead of being dropped.
constexpr double kCaptureRingSeconds = 1.0;

// One stream; shared by its audio client and the client's render or capture service. Fields marked
// "lock" are used under the connection's lock (the controller's calls and the loop's callbacks);
// "audio" ones only by the stream's audio thread; the rings and atomics by both sides.
struct StreamState {
  ConnectionPtr connection;
  pa_stream* stream = nullptr;  // lock
  bool capture = false;         // set before the audio thread starts
  bool loopback = false;
  bool initialized = false;
  std::atomic<bool> started{false};
  std::atomic<bool> lost{false};
  std::uint32_t rate = 48000;
  std::uint32_t buffer_frames = 0;
  std::uint32_t piece_frames = 480;
  std::shared_ptr<layer::Event> event;
  // Samples: render, from the audio thread to the loop's thread; capture, the other way.
  std::unique_ptr<qm_core::SpscRing<float>> samples;
  // render
  std::vector<float> lease;  // audio
  bool leasing = false;      // audio
  // What the render side holds, as one snapshot the loop's thread publishes after each hand-over: the low
  // half counts the frames it has taken from the ring (modulo 2^32), the high half the frames the server
  // then held. With the audio thread's own count of frames written, ring and server are read at one
  // moment, so frames moving from the one to the other are never missed.
  std::atomic<std::uint64_t> handed{0};
  std::uint32_t taken = 0;    // lock: frames taken from the ring so far, modulo 2^32
  std::uint32_t written = 0;  // audio: frames written to the ring so far, modulo 2^32
  int kick_fd = -1;                             // tells the loop's thread that samples wait in the ring
  pa_io_event* kick = nullptr;                  // lock
  // The server's buffer length (its tlength): written by the loop's thread, read by the render thread too.
  std::atomic<std::uint32_t> granted{0};
  pa_buffer_attr asked{};                       // lock: the buffer lengths the stream was opened with
  std::atomic<bool> keeps_time{false};          // the server runs the stream without pre-buffering
  // When the server last asked for more (seconds, monotonic clock): what it holds is known as of then.
  std::atomic<double> requested_at{0.0};
  // Set by the render thread: below this level (ring and server) a request of the server wakes it.
  std::atomic<std::uint32_t> wake_below{std::numeric_limits<std::uint32_t>::max()};
  // The least ring and server held at a hand-over that did not wake the render thread, since it last took it
  // (max: none since).
  std::atomic<std::uint32_t> lowest{std::numeric_limits<std::uint32_t>::max()};
  // capture
  std::unique_ptr<qm_core::SpscRing<PieceHeader>> headers;
  std::vector<float> current;  // audio: the piece handed out by get_buffer
  PieceHeader held;            // audio
  bool holding = false;        // audio
  CaptureClock clock{48000.0};      // lock
  std::uint64_t position = 0;       // lock: frames of the stream so far
  bool gap = false;                 // lock: pieces were lost since the last one handed on
  std::atomic<std::uint64_t> overflow_frames{0};

  ~StreamState() {
    if (!stream) {
      if (kick_fd >= 0) ::close(kick_fd);
      return;
    }
    {
      Locked lock(*connection);
      std::erase(connection->streams, this);
      if (kick) pa_threaded_mainloop_get_api(connection->loop)->io_free(kick);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_set_started_callback(stream, nullptr, nullptr);
      pa_stream_set_buffer_attr_callback(stream, nullptr, nullptr);
      if (!connection->dead) pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (kick_fd >= 0) ::close(kick_fd);
  }

  void signal() {
    if (event) event->set();
  }
  HResult gone() const {
    return lost.load(std::memory_order_acquire) || connection->dead.load(std::memory_order_acquire)
               ? layer::AUDCLNT_E_DEVICE_INVALIDATED
               : S_OK;
  }

  // Loop's thread: moves what waits in the ring to the server, as far as the server takes it, and
  // notes how much the server then holds. Whether the render thread has work to do: the level is below
  // what it named. Else the next audio in its queue wakes it (a thread woken at every request of the
  // server, twice as often, would mostly find nothing to do), and the level is kept for it if it is the
  // lowest since it last looked.
  bool drain() {
    const std::size_t writable = pa_stream_writable_size(stream);
    if (writable == static_cast<std::size_t>(-1)) return false;
    // Only this thread writes the grant. What the server holds: of what it grants, what it would not
    // take now.
    const std::uint32_t grant = granted.load(std::memory_order_relaxed);
    const auto held_by_server = [grant](std::size_t free_bytes) {
      return grant - static_cast<std::uint32_t>(std::min<std::size_t>(free_bytes / sizeof(float), grant));
    };
    // The server's fill as of its last request, fresher than any view the render thread had.
    std::size_t want = hand_over_frames(writable / sizeof(float), samples->size(), held_by_server(writable), piece_frames);
    while (want > 0) {
      void* data = nullptr;
      // Each piece its own write: the server plays what it is handed write by write.
      std::size_t bytes = std::min(want, std::size_t{piece_frames}) * sizeof(float);
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data || bytes < sizeof(float)) break;
      const std::size_t n = samples->read(std::span<float>(static_cast<float*>(data), bytes / sizeof(float)));
      if (n == 0) {
        pa_stream_cancel_write(stream);
        break;
      }
      taken += static_cast<std::uint32_t>(n);
      if (pa_stream_write(stream, data, n * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      want -= std::min(want, n);
    }
    const std::size_t after = pa_stream_writable_size(stream);
    const auto held = static_cast<std::uint64_t>(held_by_server(after == static_cast<std::size_t>(-1) ? 0 : after));
    handed.store(held << 32 | taken, std::memory_order_release);
    const auto level = static_cast<std::uint32_t>(std::min<std::uint64_t>(held + samples->size(), buffer_frames));
    if (level < std::min(buffer_frames, wake_below.load(std::memory_order_relaxed))) return true;
    std::uint32_t low = lowest.load(std::memory_order_relaxed);
    while (level < low && !lowest.compare_exchange_weak(low, level, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return false;
  }

  // Loop's thread or lock: what the server now grants of the buffer (its tlength). Asked for 30 ms with
  // ADJUST_LATENCY, the daemon grants 20 ms and puts the rest into its device's latency; PipeWire grants
  // half of what it is asked beyond its requests (pipewire_render_frames).
  void note_grant() {
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream);
    granted.store(got && got->tlength != static_cast<std::uint32_t>(-1) ? got->tlength / sizeof(float) : buffer_frames,
                  std::memory_order_release);
  }

  // Audio thread: frames waiting in the ring and at the server, as of the last hand-over for the server.
  std::uint32_t render_queued() const {
    const std::uint64_t snapshot = handed.load(std::memory_order_acquire);
    const auto in_ring = static_cast<std::uint32_t>(written - static_cast<std::uint32_t>(snapshot));
    return in_ring + static_cast<std::uint32_t>(snapshot >> 32);
  }

  // Loop's thread: one piece the server delivered (no samples: a hole, which plays as silence).
  void deliver(const float* data, std::uint32_t frames, double arrival) {
    PieceHeader header;
    header.frames = frames;
    header.position = position;
    header.time = clock.stamp(position, frames, arrival);
    position += frames;
    if (!data) header.flags |= layer::AUDCLNT_BUFFERFLAGS_SILENT;
    const bool fits = headers->room() > 0 && (!data || samples->room() >= frames);
    if (!fits) {
      // Beyond the buffer length the newest audio goes, as a device buffer would overflow; the
      // capture thread learns the count from the next piece's position.
      overflow_frames.fetch_add(frames, std::memory_order_relaxed);
      gap = true;
      return;
    }
    if (gap) header.flags |= layer::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    gap = false;
    if (data) samples->write(std::span<const float>(data, frames));
    headers->push(header);
  }
};

void Connection::lose() {
  dead = true;
  for (StreamState* s : streams) {
    s->lost = true;
    s->signal();
  }
}

Connection::~Connection() {
  if (loop) {
    lock();
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
    }
    unlock();
    pa_threaded_mainloop_stop(loop);
    if (context) pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
  }
}

void on_context_state(pa_context* context, void* data) {
  auto* c = static_cast<Connection*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) c->lose();
}

void on_change(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
  static_cast<Connection*>(data)->forget();
}

// With the lock held: asks the server to announce every change of its devices, its defaults and the
// recording clients. Without that (a server that refuses or does not answer in time), every listing asks.
void watch(Connection& c) {
  pa_context_set_subscribe_callback(c.context, on_change, &c);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
  c.watching = !layer::failed(c.finish(pa_context_subscribe(c.context, mask, nullptr, nullptr)));
}

void on_stream_state(pa_stream* stream, void* data) {
  auto* s = static_cast<StreamState*>(data);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    s->lost = true;
    s->signal();
  }
}

// The server asks for more: hand it what waits, then wake the render thread for the rest. (Audio that
// reaches the render thread's queue between two requests wakes it through the queue.)
void on_write(pa_stream*, std::size_t, void* data) {
  auto* s = static_cast<StreamState*>(data);
  s->requested_at.store(monotonic_seconds(), std::memory_order_relaxed);
  if (s->drain()) s->signal();
}

// The server started playing, once it held the first few milliseconds. From now on it must not stop the
// stream by itself: run dry, it plays silence and keeps its clock, and audio that comes after its time is
// dropped up to the time lost, as a device does. A stream that waited for the late audio instead would
// carry every stall of the machine as added delay for the rest of the call. (Opened without pre-buffering,
// the stream would already run, empty, before the first audio came, and lose its start.)
void on_started(pa_stream* stream, void* data) {
  auto* s = static_cast<StreamState*>(data);
  if (s->asked.prebuf == 0) return;
  s->asked.prebuf = 0;
  // The server answers with what it now grants.
  const auto granted = [](pa_stream*, int success, void* data) {
    if (success) static_cast<StreamState*>(data)->note_grant();
  };
  if (pa_operation* op = pa_stream_set_buffer_attr(stream, &s->asked, granted, s)) pa_operation_unref(op);
  s->keeps_time.store(true, std::memory_order_release);
}

// The server changed the stream's lengths by itself (a device's latency changed).
void on_buffer_attr(pa_stream*, void* data) { static_cast<StreamState*>(data)->note_grant(); }

// The render thread put samples into the ring.
void on_kick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
  auto* s = static_cast<StreamState*>(data);
  if (s->stream && pa_stream_get_state(s->stream) == PA_STREAM_READY) s->drain();
}

// PipeWire runs its whole graph at the largest power of two not above the shortest latency any stream
// asks for: a recording's is its fragment, a playback's half of what its buffer holds beyond two
// requests. Asked for exactly 10 ms pieces (480 frames at 48 kHz) and a 30 ms buffer (latency 464), it
// would run every stream on the desktop at 256-frame cycles (5.3 ms) for this program alone, and a
// machine that misses a cycle now and then at that pace loses the audio of every stream at once. Asked
// for the next power of two (and a longer buffer, pipewire_render_frames), the graph stays at 10.7 ms
// unless another stream needs it faster; the pieces are still cut to 10 ms here. PulseAudio's own daemon
// runs each device at a latency of its own and gets exactly the session's lengths: a longer buffer there
// cost gaps of up to 11 ms in a quarter of the calls.
std::uint32_t graph_cycle(std::uint32_t piece_frames) { return std::bit_ceil(piece_frames); }

// A render stream's buffer on PipeWire, in frames: the one asked for and two graph cycles more. PipeWire
// grants half of what a playback stream asks beyond its requests (tlength 1440 → 976 frames, 2464 → 1488)
// and takes a whole cycle out of it at each cycle's start, so between two cycles it holds a cycle less than
// it grants. Asked for three cycles (1024 granted) the cable's stream held about 10 ms between cycles, and
// a piece that came that much late found it dry: 24 and 43 gaps in three minutes of a call with suppression
// off, where the pair `parec | pacat` had a few; asked for 50 ms (1456 granted), 2 and 2. Granted 1488, the
// stream holds the daemon's 20 ms beside the cycle it plays. The stream reports this buffer as its size, so
// the render side's cushion is what PipeWire grants of it.
std::uint32_t pipewire_render_frames(std::uint32_t buffer_frames, std::uint32_t piece_frames) {
  return buffer_frames + 2 * graph_cycle(piece_frames);
}

void on_read(pa_stream* stream, std::size_t, void* data) {
  auto* s = static_cast<StreamState*>(data);
  const double arrival = monotonic_seconds();
  // All that is readable now had arrived by now: timed from its end first, the pieces of a burst keep
  // their spacing instead of each seeming to end now.
  const std::size_t readable = pa_stream_readable_size(stream);
  if (s->started.load(std::memory_order_relaxed) && readable != static_cast<std::size_t>(-1) && readable >= sizeof(float))
    s->clock.observe(s->position + readable / sizeof(float), arrival);
  for (;;) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
    const auto n = static_cast<std::uint32_t>(size / sizeof(float));
    if (s->started.load(std::memory_order_relaxed)) {
      const auto* samples = static_cast<const float*>(bytes);
      for (std::uint32_t at = 0; at < n; at += s->piece_frames) {
        const std::uint32_t m = std::min(s->piece_frames, n - at);
        s->deliver(samples ? samples + at : nullptr, m, arrival);
      }
    }
    pa_stream_drop(stream);
  }
  s->signal();
}

// ---- Devices ------------------------------------------------------------------------------------

std::string adapter_of(pa_proplist* list) {
  for (const char* key : {"alsa.card_name", "device.product.name", "device.class"}) {
    std::string v = prop(list, key);
    if (!v.empty()) return v;
  }
  return {};
}

// With the lock held: the sinks, or the sources that are not monitors (with every source in `sources`).
HResult ask_devices(Connection& c, bool capture, Listing& out) {
  out = Listing{};
  pa_operation* op;
  if (capture) {
    op = pa_context_get_source_info_list(
        c.context,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* l = static_cast<Listing*>(data);
          if (eol != 0 || !info) return;
          const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          l->sources.push_back(
              {info->name, prop(info->proplist, "device.master_device"), info->index, info->owner_module, monitor});
          if (!monitor) {
            l->devices.push_back({info->name, info->description ? info->description : "",
                                  prop(info->proplist, "device.form_factor"), adapter_of(info->proplist), "",
                                  info->index, true});
          }
        },
        &out);
  } else {
    op = pa_context_get_sink_info_list(
        c.context,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* l = static_cast<Listing*>(data);
          if (eol != 0 || !info) return;
          l->devices.push_back({info->name, info->description ? info->description : "",
                                prop(info->proplist, "device.form_factor"), adapter_of(info->proplist),
                                info->monitor_source_name ? info->monitor_source_name : "", info->index, false});
        },
        &out);
  }
  return c.finish(op);
}

// With the lock held: the sinks or the sources, as `ask_devices` gives them.
HResult list_devices(Connection& c, bool capture, Listing& out) {
  return remembered(c, capture ? c.sources : c.sinks, out, [&](Listing& l) { return ask_devices(c, capture, l); });
}

HResult ask_defaults(Connection& c, Defaults& out) {
  out = Defaults{};
  pa_operation* op = pa_context_get_server_info(
      c.context,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* d = static_cast<Defaults*>(data);
        if (!info) return;
        if (info->default_sink_name) d->sink = info->default_sink_name;
        if (info->default_source_name) d->source = info->default_source_name;
      },
      &out);
  return c.finish(op);
}

// With the lock held: the name of the default source or sink.
HResult default_name(Connection& c, bool capture, std::string& name) {
  Defaults defaults;
  const HResult hr = remembered(c, c.defaults, defaults, [&](Defaults& d) { return ask_defaults(c, d); });
  name = capture ? defaults.source : defaults.sink;
  return hr;
}

// The platform's form factor of a "device.form_factor" value; none when it has no counterpart.
std::optional<std::uint32_t> form_factor_of(const std::string& value) {
  namespace ff = layer::endpoint_form_factor;
  if (value == "speaker" || value == "internal") return ff::Speakers;
  if (value == "headphone") return ff::Headphones;
  if (value == "headset" || value == "hands-free") return ff::Headset;
  if (value == "handset") return ff::Handset;
  if (value == "microphone" || value == "webcam") return ff::Microphone;
  if (value == "tv") return ff::DigitalAudioDisplayDevice;
  return std::nullopt;
}

class PropertyStore final : public layer::PropertyStore {
 public:
  explicit PropertyStore(DeviceInfo info) : info_(std::move(info)) {}
  HResult get_value(layer::PropertyKey key, layer::PropVariant& value) override {
    value = layer::PropVariant{};
    auto text = [&](const std::string& s) {
      if (s.empty()) return;
      value.type = layer::PropVariant::Type::Text;
      value.text = qm_core::utf8_to_utf16(s);
    };
    switch (key) {
      case layer::PropertyKey::DeviceFriendlyName:
        text(info_.description.empty() ? info_.name : info_.description);
        break;
      case layer::PropertyKey::DeviceInterfaceFriendlyName:
        text(info_.adapter);
        break;
      case layer::PropertyKey::AudioEndpointFormFactor:
        if (auto f = form_factor_of(info_.form_factor)) {
          value.type = layer::PropVariant::Type::UInt32;
          value.number = *f;
        }
        break;
    }
    return S_OK;
  }

 private:
  DeviceInfo info_;
};

// ---- Sessions of other applications -------------------------------------------------------------

class SessionControl final : public layer::AudioSessionControl, public layer::AudioSessionControl2 {
 public:
  explicit SessionControl(SessionInfo info) : info_(info) {}
  HResult get_state(layer::AudioSessionState& state) override {
    state = info_.corked ? layer::AudioSessionState::Inactive : layer::AudioSessionState::Active;
    return S_OK;
  }
  HResult query_control2(std::shared_ptr<layer::AudioSessionControl2>& control) override;
  HResult get_process_id(std::uint32_t& pid) override {
    if (!info_.pid) return layer::E_UNEXPECTED;
    pid = *info_.pid;
    return S_OK;
  }
  std::weak_ptr<SessionControl> self;

 private:
  SessionInfo info_;
};

HResult SessionControl::query_control2(std::shared_ptr<layer::AudioSessionControl2>& control) {
  control = self.lock();
  return control ? S_OK : layer::E_UNEXPECTED;
}

class SessionEnumerator final : public layer::AudioSessionEnumerator {
 public:
  explicit SessionEnumerator(std::vector<SessionInfo> sessions) : sessions_(std::move(sessions)) {}
  HResult get_count(std::int32_t& count) override {
    count = static_cast<std::int32_t>(sessions_.size());
    return S_OK;
  }
  HResult get_session(std::int32_t index, std::shared_ptr<layer::AudioSessionControl>& session) override {
    session.reset();
    if (index < 0 || static_cast<std::size_t>(index) >= sessions_.size()) return kInvalidArg;
    auto control = std::make_shared<SessionControl>(sessions_[static_cast<std::size_t>(index)]);
    control->self = control;
    session = control;
    return S_OK;
  }

 private:
  std::vector<SessionInfo> sessions_;
};

HResult ask_recordings(Connection& c, std::vector<RecordingInfo>& out) {
  out.clear();
  pa_operation* op = pa_context_get_source_output_info_list(
      c.context,
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* o = static_cast<std::vector<RecordingInfo>*>(data);
        if (eol != 0 || !info) return;
        RecordingInfo r;
        r.source = info->source;
        r.owner_module = info->owner_module;
        r.session.corked = info->corked != 0;
        const std::string pid = prop(info->proplist, "application.process.id");
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && pid.size() < 10)
          r.session.pid = static_cast<std::uint32_t>(std::stoul(pid));
        o->push_back(r);
      },
      &out);
  return c.finish(op);
}

// With the lock held: every recording client of every source.
HResult list_recordings(Connection& c, std::vector<RecordingInfo>& out) {
  return remembered(c, c.recordings, out, [&](std::vector<RecordingInfo>& r) { return ask_recordings(c, r); });
}

class SessionManager final : public layer::AudioSessionManager {
 public:
  SessionManager(ConnectionPtr c, DeviceInfo info) : c_(std::move(c)), info_(std::move(info)) {}
  HResult get_session_enumerator(std::shared_ptr<layer::AudioSessionEnumerator>& sessions) override {
    sessions.reset();
    Locked lock(*c_);
    if (c_->dead) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    Listing sources;
    if (const HResult hr = list_devices(*c_, true, sources); layer::failed(hr)) return hr;
    std::vector<RecordingInfo> recordings;
    if (const HResult hr = list_recordings(*c_, recordings); layer::failed(hr)) return hr;
    const std::vector<std::uint32_t> targets = recorded_sources(sources.sources, recordings);
    std::vector<SessionInfo> found;
    for (const auto& r : recordings) {
      if (std::find(targets.begin(), targets.end(), r.source) != targets.end()) found.push_back(r.session);
    }
    sessions = std::make_shared<SessionEnumerator>(std::move(found));
    return S_OK;
  }

 private:
  // The sources whose recording clients count: a capture endpoint itself; for a render endpoint its
  // monitor and every source built on the monitor. PulseAudio names a remapped source's master in its
  // properties; PipeWire's server does not, but there, as on PulseAudio, the module that owns such a
  // source also owns the recording that feeds it from the monitor.
  std::vector<std::uint32_t> recorded_sources(const std::vector<SourceInfo>& sources,
                                              const std::vector<RecordingInfo>& recordings) const {
    std::vector<std::uint32_t> targets;
    if (info_.capture) {
      for (const auto& s : sources)
        if (s.name == info_.name) targets.push_back(s.index);
      return targets;
    }
    if (info_.monitor.empty()) return targets;
    std::vector<std::uint32_t> feeding_modules;  // owners of recordings of the monitor
    for (const auto& s : sources) {
      if (s.name != info_.monitor) continue;
      targets.push_back(s.index);
      for (const auto& r : recordings)
        if (r.source == s.index && r.owner_module != PA_INVALID_INDEX) feeding_modules.push_back(r.owner_module);
    }
    for (const auto& s : sources) {
      if (s.name == info_.monitor) continue;
      const bool built_on = s.master == info_.monitor ||
                            (s.owner_module != PA_INVALID_INDEX &&
                             std::find(feeding_modules.begin(), feeding_modules.end(), s.owner_module) != feeding_modules.end());
      if (built_on) targets.push_back(s.index);
    }
    return targets;
  }

  ConnectionPtr c_;
  DeviceInfo info_;
};

// ---- Audio clients ------------------------------------------------------------------------------

// The render and capture services run on the stream's audio thread and take no lock: they see the
// stream only through its rings and atomics.
class RenderClient final : public layer::AudioRenderClient {
 public:
  explicit RenderClient(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
  HResult get_buffer(std::uint32_t frames, std::uint8_t*& data) override {
    data = nullptr;
    if (const HResult hr = s_->gone(); layer::failed(hr)) return hr;
    if (s_->leasing) return kOutOfOrder;
    if (frames > s_->buffer_frames) return kBufferTooLarge;
    s_->leasing = true;
    data = reinterpret_cast<std::uint8_t*>(s_->lease.data());
    return S_OK;
  }
  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    if (const HResult hr = s_->gone(); layer::failed(hr)) return hr;
    if (!s_->leasing || frames > s_->lease.size()) return kInvalidArg;
    s_->leasing = false;
    if (flags & layer::AUDCLNT_BUFFERFLAGS_SILENT) std::fill_n(s_->lease.begin(), frames, 0.0f);
    if (frames > 0) {
      s_->written += static_cast<std::uint32_t>(s_->samples->write(std::span<const float>(s_->lease.data(), frames)));
      const std::uint64_t one = 1;
      (void)!::write(s_->kick_fd, &one, sizeof one);
    }
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
};

class CaptureClient final : public layer::AudioCaptureClient {
 public:
  explicit CaptureClient(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
  HResult get_next_packet_size(std::uint32_t& frames) override {
    frames = 0;
    if (const HResult hr = s_->gone(); layer::failed(hr)) return hr;
    PieceHeader next;
    if (s_->headers->peek(std::span<PieceHeader>(&next, 1)) == 1) frames = next.frames;
    return S_OK;
  }
  HResult get_buffer(std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags, std::uint64_t* device_position,
                     std::uint64_t* qpc_position) override {
    data = nullptr;
    frames = 0;
    flags = 0;
    if (const HResult hr = s_->gone(); layer::failed(hr)) return hr;
    if (s_->holding) return kOutOfOrder;
    if (s_->headers->read(std::span<PieceHeader>(&s_->held, 1)) == 0)
      return layer::hresult(0x08890001);  // AUDCLNT_S_BUFFER_EMPTY
    s_->holding = true;
    frames = s_->held.frames;
    flags = s_->held.flags;
    if ((flags & layer::AUDCLNT_BUFFERFLAGS_SILENT) == 0) {
      s_->samples->read(std::span<float>(s_->current.data(), frames));
      data = reinterpret_cast<std::uint8_t*>(s_->current.data());
    }
    if (device_position) *device_position = s_->held.position;
    if (qpc_position) *qpc_position = static_cast<std::uint64_t>(std::max(s_->held.time, 1e-7) * 1e7);
    return S_OK;
  }
  HResult release_buffer(std::uint32_t frames) override {
    if (!s_->holding || frames != s_->held.frames) return kInvalidArg;
    s_->holding = false;
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
};

class AudioClient final : public layer::AudioClient {
 public:
  AudioClient(ConnectionPtr c, DeviceInfo info) : info_(std::move(info)), s_(std::make_shared<StreamState>()) {
    s_->connection = std::move(c);
    s_->capture = info_.capture;
  }

  HResult initialize(layer::ShareMode, std::uint32_t flags, std::int64_t buffer_duration, std::int64_t,
                     const layer::WaveFormat& format) override {
    Connection& c = *s_->connection;
    Locked lock(c);
    if (const HResult hr = s_->gone(); layer::failed(hr)) return hr;
    if (s_->initialized) return kAlreadyInitialized;
    const bool loopback = (flags & layer::AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    if (loopback && info_.capture) return kWrongEndpointType;
    if (format.format_tag != layer::WAVE_FORMAT_IEEE_FLOAT || format.channels != 1 || format.bits_per_sample != 32 ||
        format.samples_per_sec == 0 || buffer_duration < 0)
      return kInvalidArg;
    s_->loopback = loopback;
    s_->capture = info_.capture || loopback;
    s_->rate = format.samples_per_sec;
    const std::int64_t duration = buffer_duration > 0 ? buffer_duration : 100'000;
    s_->buffer_frames = static_cast<std::uint32_t>((duration * s_->rate + 9'999'999) / 10'000'000);

    s_->piece_frames = std::max<std::uint32_t>(1, s_->rate / kPieceDivisor);
    if (!s_->capture && c.pipewire) s_->buffer_frames = pipewire_render_frames(s_->buffer_frames, s_->piece_frames);
    const std::size_t ring_frames =
        s_->capture ? std::max<std::size_t>(s_->buffer_frames, static_cast<std::size_t>(kCaptureRingSeconds * s_->rate))
                    : s_->buffer_frames;
    s_->samples = std::make_unique<qm_core::SpscRing<float>>(ring_frames);
    if (s_->capture) {
      s_->headers = std::make_unique<qm_core::SpscRing<PieceHeader>>(kPieceSlots);
      s_->current.assign(s_->piece_frames, 0.0f);
      s_->clock = CaptureClock(static_cast<double>(s_->rate), loopback);
    } else {
      s_->lease.assign(s_->buffer_frames, 0.0f);
      s_->kick_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (s_->kick_fd < 0) return layer::E_UNEXPECTED;
    }

    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, s_->rate, 1};
    // A stereo device mixes down to the mono stream at its channels' average, as PulseAudio mixes;
    // PipeWire's server adds the channels unless told to normalise (3 dB too loud for a stereo source).
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, "channelmix.normalize", "true");
    pa_stream* stream = pa_stream_new_with_proplist(c.context, "Quellmark", &sample_format, nullptr, props);
    pa_proplist_free(props);
    if (!stream) return c.dead ? layer::AUDCLNT_E_DEVICE_INVALIDATED : layer::E_UNEXPECTED;
    s_->stream = stream;
    pa_stream_set_state_callback(stream, on_stream_state, s_.get());
    // Explicit small buffers: the server then runs the device (and a loopback's sink) at a latency to
    // match, and delivers a recording every piece instead of in bursts.
    const auto flags_pa =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int rc;
    if (s_->capture) {
      pa_stream_set_read_callback(stream, on_read, s_.get());
      attr.fragsize = (c.pipewire ? graph_cycle(s_->piece_frames) : s_->piece_frames) * sizeof(float);
      const std::string& source = loopback ? info_.monitor : info_.name;
      rc = pa_stream_connect_record(stream, source.c_str(), &attr, flags_pa);
    } else {
      pa_stream_set_write_callback(stream, on_write, s_.get());
      s_->kick = pa_threaded_mainloop_get_api(c.loop)->io_new(pa_threaded_mainloop_get_api(c.loop), s_->kick_fd,
                                                               PA_IO_EVENT_INPUT, on_kick, s_.get());
      attr.minreq = s_->rate / 200 * sizeof(float);  // 5 ms
      attr.tlength = s_->buffer_frames * sizeof(float);
      attr.prebuf = attr.minreq;
      s_->asked = attr;
      pa_stream_set_started_callback(stream, on_started, s_.get());
      pa_stream_set_buffer_attr_callback(stream, on_buffer_attr, s_.get());
      rc = pa_stream_connect_playback(stream, info_.name.c_str(), &attr, flags_pa, nullptr, nullptr);
    }
    if (rc < 0) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    const bool ready = c.wait([&] {
      const auto state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    if (!ready && c.timed_out) return kTimeout;
    if (const HResult hr = s_->gone(); layer::failed(hr)) return hr;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    // The server may have chosen other lengths than asked for.
    if (!s_->capture) s_->note_grant();
    c.streams.push_back(s_.get());
    s_->initialized = true;
    return S_OK;
  }

  HResult get_buffer_size(std::uint32_t& frames) override {
    Locked lock(*s_->connection);
    if (const HResult hr = check(); layer::failed(hr)) return hr;
    frames = s_->buffer_frames;
    return S_OK;
  }

  HResult set_event_handle(std::shared_ptr<layer::Event> event) override {
    Locked lock(*s_->connection);
    if (const HResult hr = check(); layer::failed(hr)) return hr;
    if (!event) return kInvalidArg;
    s_->event = std::move(event);
    return S_OK;
  }

  // Capture: the next piece's length. Render: what waits in the ring plus what the server held when
  // the loop's thread last looked; no lock, so the render thread can ask on every wake.
  HResult get_current_padding(std::uint32_t& frames) override {
    frames = 0;
    if (const HResult hr = check(); layer::failed(hr)) return hr;
    if (s_->capture) {
      PieceHeader next;
      if (s_->headers->peek(std::span<PieceHeader>(&next, 1)) == 1) frames = next.frames;
      return S_OK;
    }
    frames = std::min(s_->render_queued(), s_->buffer_frames);
    return S_OK;
  }

  bool keeps_time() const override { return s_->keeps_time.load(std::memory_order_acquire); }
  std::uint32_t granted_frames() const override { return s_->granted.load(std::memory_order_acquire); }
  void wake_below(std::uint32_t frames) override { s_->wake_below.store(frames, std::memory_order_relaxed); }
  std::optional<double> padding_time() const override {
    const double at = s_->requested_at.load(std::memory_order_relaxed);
    if (s_->capture || at <= 0.0) return std::nullopt;  // no request yet: the padding is all the ring's
    return at;
  }
  std::optional<std::uint32_t> lowest_padding() override {
    const std::uint32_t low = s_->lowest.exchange(std::numeric_limits<std::uint32_t>::max(), std::memory_order_acquire);
    if (low == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return low;
  }

  HResult start() override { return cork(false); }
  HResult stop() override { return cork(true); }

  HResult get_render_service(std::shared_ptr<layer::AudioRenderClient>& client) override {
    client.reset();
    Locked lock(*s_->connection);
    if (const HResult hr = check(); layer::failed(hr)) return hr;
    if (s_->capture) return kWrongEndpointType;
    client = std::make_shared<RenderClient>(s_);
    return S_OK;
  }

  HResult get_capture_service(std::shared_ptr<layer::AudioCaptureClient>& client) override {
    client.reset();
    Locked lock(*s_->connection);
    if (const HResult hr = check(); layer::failed(hr)) return hr;
    if (!s_->capture) return kWrongEndpointType;
    client = std::make_shared<CaptureClient>(s_);
    return S_OK;
  }

 private:
  HResult check() const {
    if (const HResult hr = s_->gone(); layer::failed(hr)) return hr;
    return s_->initialized ? S_OK : kNotInitialized;
  }

  HResult cork(bool pause) {
    Connection& c = *s_->connection;
    Locked lock(c);
    if (const HResult hr = check(); layer::failed(hr)) return hr;
    if (s_->started == !pause) return pause ? layer::hresult(1) : layer::hresult(0x88890005);
    if (pause) {
      // Stopping does not wait for the server: a stream that ends need not hear back, and a server that
      // does not answer must not hold up a session's stop by a deadline per stream.
      if (pa_operation* op = pa_stream_cork(s_->stream, 1, nullptr, nullptr)) pa_operation_unref(op);
    } else if (const HResult hr = c.finish(pa_stream_cork(s_->stream, 0, nullptr, nullptr)); layer::failed(hr)) {
      return hr;
    }
    s_->started = !pause;
    if (!pause && !s_->capture) s_->signal();  // an empty buffer asks for data at once
    if (pause && s_->capture) {
      s_->clock.reset();
      s_->position = 0;
    }
    return S_OK;
  }

  DeviceInfo info_;
  std::shared_ptr<StreamState> s_;
};

class Device final : public layer::Device {
 public:
  Device(ConnectionPtr c, DeviceInfo info) : c_(std::move(c)), info_(std::move(info)) {}
  HResult get_id(std::u16string& id) override {
    id = qm_core::utf8_to_utf16(info_.name);
    return S_OK;
  }
  HResult open_property_store(std::shared_ptr<layer::PropertyStore>& store) override {
    store = std::make_shared<PropertyStore>(info_);
    return S_OK;
  }
  HResult activate_audio_client(std::shared_ptr<layer::AudioClient>& client) override {
    client.reset();
    {
      Locked lock(*c_);
      if (c_->dead) return layer::AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // Each stream is a client of its own to the server. PipeWire's server delivers a sink's monitor to
    // a client that also plays to that sink only in bursts, up to a second apart: the speakers'
    // loopback beside the keep-alive (or beside output to the speakers) fell behind the microphone.
    ConnectionPtr own;
    if (const HResult hr = connect(c_->options, LoopKind::Audio, own); layer::failed(hr)) return hr;
    own->pipewire = c_->pipewire;
    client = std::make_shared<AudioClient>(std::move(own), info_);
    return S_OK;
  }
  HResult activate_session_manager(std::shared_ptr<layer::AudioSessionManager>& manager) override {
    manager = std::make_shared<SessionManager>(c_, info_);
    return S_OK;
  }

 private:
  ConnectionPtr c_;
  DeviceInfo info_;
};

class DeviceCollection final : public layer::DeviceCollection {
 public:
  DeviceCollection(ConnectionPtr c, std::vector<DeviceInfo> devices) : c_(std::move(c)), devices_(std::move(devices)) {}
  HResult get_count(std::uint32_t& count) override {
    count = static_cast<std::uint32_t>(devices_.size());
    return S_OK;
  }
  HResult item(std::uint32_t index, std::shared_ptr<layer::Device>& device) override {
    device.reset();
    if (index >= devices_.size()) return kInvalidArg;
    device = std::make_shared<Device>(c_, devices_[index]);
    return S_OK;
  }

 private:
  ConnectionPtr c_;
  std::vector<DeviceInfo> devices_;
};

// ---- The backend --------------------------------------------------------------------------------

class PulseBackend;

class DeviceEnumerator final : public layer::DeviceEnumerator {
 public:
  explicit DeviceEnumerator(PulseBackend& backend) : backend_(backend) {}
  HResult enum_audio_endpoints(layer::DataFlow flow, std::uint32_t, std::shared_ptr<layer::DeviceCollection>& devices) override;
  HResult get_default_audio_endpoint(layer::DataFlow flow, layer::Role, std::shared_ptr<layer::Device>& device) override;
  HResult get_device(const std::u16string& id, std::shared_ptr<layer::Device>& device) override;

 private:
  PulseBackend& backend_;
};

class PulseBackend final : public layer::Backend, public std::enable_shared_from_this<PulseBackend> {
 public:
  explicit PulseBackend(PulseOptions options) : options_(options) {}

  HResult create_device_enumerator(std::shared_ptr<layer::DeviceEnumerator>& enumerator) override {
    enumerator.reset();
    ConnectionPtr c;
    if (const HResult hr = connection(c); layer::failed(hr)) return hr;
    // The enumerator keeps the backend alive and reconnects through it.
    auto self = shared_from_this();
    auto* raw = new DeviceEnumerator(*self);
    enumerator = std::shared_ptr<layer::DeviceEnumerator>(raw, [self](layer::DeviceEnumerator* e) { delete e; });
    return S_OK;
  }

  // The live connection, made anew when there is none or it was lost.
  HResult connection(ConnectionPtr& out) {
    std::lock_guard guard(mutex_);
    if (connection_) {
      Locked lock(*connection_);
      if (!connection_->dead) {
        out = connection_;
        return S_OK;
      }
    }
    connection_.reset();
    ConnectionPtr c;
    if (const HResult hr = connect(options_, LoopKind::Listing, c); layer::failed(hr)) return hr;
    {
      Locked lock(*c);
      watch(*c);
    }
    connection_ = c;
    out = c;
    return S_OK;
  }

 private:
  PulseOptions options_;
  std::mutex mutex_;
  ConnectionPtr connection_;
};

HResult DeviceEnumerator::enum_audio_endpoints(layer::DataFlow flow, std::uint32_t,
                                               std::shared_ptr<layer::DeviceCollection>& devices) {
  devices.reset();
  ConnectionPtr c;
  if (const HResult hr = backend_.connection(c); layer::failed(hr)) return hr;
  Listing listing;
  {
    Locked lock(*c);
    if (const HResult hr = list_devices(*c, flow == layer::DataFlow::Capture, listing); layer::failed(hr)) return hr;
  }
  devices = std::make_shared<DeviceCollection>(c, std::move(listing.devices));
  return S_OK;
}

HResult DeviceEnumerator::get_default_audio_endpoint(layer::DataFlow flow, layer::Role,
                                                     std::shared_ptr<layer::Device>& device) {
  device.reset();
  ConnectionPtr c;
  if (const HResult hr = backend_.connection(c); layer::failed(hr)) return hr;
  const bool capture = flow == layer::DataFlow::Capture;
  Listing listing;
  std::string name;
  {
    Locked lock(*c);
    if (const HResult hr = default_name(*c, capture, name); layer::failed(hr)) return hr;
    if (const HResult hr = list_devices(*c, capture, listing); layer::failed(hr)) return hr;
  }
  for (auto& info : listing.devices) {
    if (info.name == name) {
      device = std::make_shared<Device>(c, std::move(info));
      return S_OK;
    }
  }
  return layer::E_NOTFOUND;
}

HResult DeviceEnumerator::get_device(const std::u16string& id, std::shared_ptr<layer::Device>& device) {
  device.reset();
  ConnectionPtr c;
  if (const HResult hr = backend_.connection(c); layer::failed(hr)) return hr;
  const std::optional<std::string> name = qm_core::utf16_to_utf8(id);
  if (!name) return layer::E_NOTFOUND;
  for (const bool capture : {false, true}) {
    Listing listing;
    {
      Locked lock(*c);
      if (const HResult hr = list_devices(*c, capture, listing); layer::failed(hr)) return hr;
    }
    for (auto& info : listing.devices) {
      if (info.name == *name) {
        device = std::make_shared<Device>(c, std::move(info));
        return S_OK;
      }
    }
  }
  return layer::E_NOTFOUND;
}

}  // namespace

std::size_t hand_over_frames(std::size_t writable, std::size_t waiting, std::size_t held, std::size_t piece) {
  const std::size_t frames = std::min(writable, waiting);
  if (piece == 0) return frames;
  const std::size_t whole = frames - frames % piece;
  return held + whole >= piece ? whole : frames;
}

std::shared_ptr<layer::Backend> make_pulse_backend(PulseOptions options) {
  if (!options.client_config.empty()) {
    if (auto used = use_client_config_without_shared_memory(options.client_config); !used)
      qm_core::log::warn("qm_win::pulse", "The sound server connections keep libpulse's own settings: {}", used.error());
  }
  return std::make_shared<PulseBackend>(options);
}

}  // namespace qm_win::pulse
