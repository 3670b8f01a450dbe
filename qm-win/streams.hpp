#pragma once
// Running audio streams: shared-mode, event-driven clients carrying mono 32-bit float samples, each
// with a thread of its own. A render stream plays one RenderQueue on an output endpoint; a capture
// stream (microphone or the speakers' loopback) stamps each packet with a time and hands it to the
// processing thread without ever blocking. Each stream keeps its first failure in its ErrorSlot.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qm-win/audio_layer.hpp"
#include "qm-win/processing.hpp"
#include "qm-win/windows_error.hpp"

namespace qm_win {

// The first failure text of one stream; later texts are discarded.
class ErrorSlot {
 public:
  static std::shared_ptr<ErrorSlot> make() { return std::make_shared<ErrorSlot>(); }
  // Stores the text when the slot is still empty.
  void set(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// "{label}: the device was removed or reconfigured" for a lost device, else "{label}: {system text}".
std::string stream_error_text(std::string_view label, const WindowsError& error);
void report_stream_error(ErrorSlot& slot, std::string_view label, const WindowsError& error);

// An initialised audio client with its event. While `armed`, dropping it stops the client and closes
// the event; the stream thread disarms it once it owns both.
struct OpenedClient {
  std::shared_ptr<layer::AudioClient> client;
  std::shared_ptr<layer::Event> event;
  bool armed = true;

  OpenedClient() = default;
  OpenedClient(std::shared_ptr<layer::AudioClient> c, std::shared_ptr<layer::Event> e)
      : client(std::move(c)), event(std::move(e)) {}
  OpenedClient(OpenedClient&& other) noexcept;
  OpenedClient& operator=(OpenedClient&& other) noexcept;
  OpenedClient(const OpenedClient&) = delete;
  OpenedClient& operator=(const OpenedClient&) = delete;
  ~OpenedClient();
  void disarm() { armed = false; }
};

// The stream format: IEEE float, one channel, the rate.
layer::WaveFormat stream_format(std::uint32_t rate);

// Activates and initialises a shared-mode event-driven client (loopback when asked) with its event.
WinResult<OpenedClient> open_audio_client(layer::Device& device, std::uint32_t rate, bool loopback,
                                          std::uint64_t buffer_ms);

// Turns a refused thread start into a Windows error (the OS code as an HRESULT, else E_UNEXPECTED).
WindowsError spawn_error(const layer::SpawnResult& result);

// One running render stream. Dropping it stops and joins its thread.
class OutputStream {
 public:
  OutputStream() = default;
  OutputStream(OutputStream&&) noexcept = default;
  OutputStream& operator=(OutputStream&& other) noexcept;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream() { stop_and_join(); }

  // Sets the stop flag, wakes the thread and joins it; afterwards nothing runs. Harmless when repeated.
  void stop_and_join();

  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<layer::Event> wake;  // the thread's event: stopping sets it
  std::shared_ptr<ErrorSlot> error;
  std::shared_ptr<std::atomic<std::uint64_t>> underrun;
  std::thread thread;
  std::uint32_t rate = 0;
};

// One running capture stream. Dropping it stops and joins its thread.
class CaptureStream {
 public:
  CaptureStream() = default;
  CaptureStream(CaptureStream&&) noexcept = default;
  CaptureStream& operator=(CaptureStream&& other) noexcept;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  ~CaptureStream() { stop_and_join(); }

  void stop_and_join();

  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<layer::Event> wake;
  std::shared_ptr<ErrorSlot> error;
  std::thread thread;
  std::uint32_t rate = 0;
};

// What a render thread owns.
struct RenderThreadInput {
  std::shared_ptr<layer::AudioClient> client;
  std::shared_ptr<layer::AudioRenderClient> render;
  std::shared_ptr<layer::Event> event;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ErrorSlot> error;
  std::shared_ptr<RenderQueue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> underrun;
  std::uint32_t buffer_frames = 0;
  std::shared_ptr<SessionStats> stats;  // counts the audio dropped to pay back padded silence; may be null
  std::uint32_t rate = 48000;
};

// How much a render thread keeps in the device: before the first real sample it plays silence to keep
// the device running at its cushion; afterwards it writes only real samples, and silence only to keep
// `low water` (a sixth of the buffer) in a device that would otherwise run dry (counted as underrun).
// The device buffer is therefore the jitter cushion, and a microphone that delivers steadily is played
// without a gap. A device that keeps time plays silence by itself when it runs dry: there silence is
// written only once it holds nothing at all, since a device that still holds audio may well get the next
// piece in time, and silence written early would be a gap that was never needed.
struct RenderDevice {
  std::uint32_t buffer_frames = 0;
  std::uint32_t cushion = 0;  // render_cushion
  bool keeps_time = false;    // layer::AudioClient::keeps_time
};
struct RenderFill {
  std::uint32_t silence = 0;   // frames of silence to write after the `got` real ones
  std::uint32_t underrun = 0;  // of those, the ones that count as underrun
};
RenderFill render_fill(const RenderDevice& device, std::uint32_t queued, std::uint32_t got, bool started);

// Silence to write ahead of the first real audio (`waiting` for the device, nothing played yet), so that
// it lands behind a whole cushion: what the device holds of its silence when the audio comes depends on
// when it last asked for more, anywhere from the cushion down to nearly nothing, and a call that starts
// with little in hand runs dry at the first late piece. Nothing once the first real audio was written.
std::uint32_t render_lead(const RenderDevice& device, std::uint32_t queued, std::size_t waiting, bool started);

// What a device holds at `now`: a server tells `queued` as of its last request (`reported_at`, on the clock
// of `now`) and has played on since, at `rate`. Without a time the report is taken as current.
std::uint32_t render_level_now(std::uint32_t queued, std::optional<double> reported_at, double now, std::uint32_t rate);

// The cushion: what the server grants of the buffer (layer::AudioClient::granted_frames), kept full, where
// it grants less than the buffer; else, a device buffer of its own, 2/3 of it, which leaves room for the
// audio that comes.
std::uint32_t render_cushion(std::uint32_t buffer_frames, std::uint32_t granted);

// The level below which a request of the device gives the render thread work (layer::AudioClient::
// wake_below): before the first real audio, anything under the cushion, which it keeps topped up with
// silence; afterwards, what it would pad (under low water; a device that keeps time only once dry).
// Above it, the thread has nothing to write until audio reaches its queue, which wakes it by itself.
std::uint32_t render_wake_level(const RenderDevice& device, bool started);

// How long, in frames, a render thread waits before padding a device that keeps time and reports
// itself dry. Where the server grants less than the buffer (granted_frames), it has put the rest into its
// device's latency: the device still plays up to that much of the last audio after the server's queue
// shows empty, and a piece that comes a little late then plays on without a gap, where silence padded
// at once would have been a gap never needed. The wait is half of that rest; a device buffer of its own
// reports all it holds, and is padded at once.
std::uint32_t render_dry_grace(std::uint32_t buffer_frames, std::uint32_t granted);
// A device dry again this soon after a wait that the audio came in time for is padded at once: a queue
// that keeps running out just as the audio comes loses a little of it each time to the server's clock,
// and the pad gives it its margin back.
inline constexpr double kRenderDryAgainSeconds = 0.1;

// Silence padded in while the queue ran short is delay added to everything after it. A device that keeps
// time (layer::AudioClient::keeps_time) would have played that silence by itself and dropped as much of
// the late audio instead, so there the pad is paid back the same way: the oldest of the `waiting` samples
// are dropped before they reach the device, as long as the level (the device and the queue together) still
// holds at least the `cushion` afterwards at its `lowest` (RenderLevelLow), or the delay from the
// microphone stays at or above the one the call settled at (`above_settled`, OutputRateMatch) and the level
// at its lowest held more than that beyond the `reserve` (one pad, render_low_water): all that is `owed`
// where it can, else at least `kPayBackPiece` at a time (dropping a few samples at a time would cut the call
// again and again). The device need not be full: in a steady call the level may stay below a full device
// for good, and the pad with it. Nor need the level hold the cushion: a call whose microphone runs slower
// than the device settles below it, and ran there without padding until the stall. Judged by the level as
// a piece arrives instead, the pad of a call whose pieces come 16 ms apart (the standard engine's blocks)
// with a few milliseconds of jitter would be dropped again at each piece's peak, and the device run dry
// again at the next trough, pad after pad. The delay from the microphone rests on its capture times, which
// lag for a few seconds where the microphone's server dropped audio without a word (PipeWire's, after its
// graph ran late): the delay then looks higher than it is while the device runs nearly dry, and audio
// dropped on its word alone ran the device dry again at once, pad after pad, for seconds. The reserve keeps
// those pads: they give the call back the margin the server took.
inline constexpr std::uint32_t kPayBackPiece = 480;
std::size_t render_pay_back(std::uint64_t owed, std::uint64_t lowest, std::uint32_t cushion, std::uint32_t reserve,
                            std::size_t waiting, std::size_t above_settled);

// The lowest level (frames in the device and the queue) a render thread saw over the last window or two:
// the level rises as each piece arrives and falls as the device plays, and only what stands above the
// cushion at its lowest is delay that can go. Known once a whole window has been seen.
class RenderLevelLow {
 public:
  static constexpr double kWindowSeconds = 0.04;
  // One look at the level, `now` in seconds on any steady clock.
  void look(double now, std::uint64_t level);
  // The lowest level seen over at least the last whole window, or none yet.
  std::optional<std::uint64_t> lowest() const;
  // Audio was dropped from the queue: every level seen is that much lower.
  void lower(std::uint64_t frames);

 private:
  bool seen_ = false;
  bool whole_ = false;  // `before_` covers a whole window
  double start_ = 0.0;  // of the window being seen
  std::uint64_t now_low_ = 0;
  std::uint64_t before_low_ = 0;
};

// What a capture thread owns.
struct CaptureThreadInput {
  ChunkKind kind = ChunkKind::Microphone;
  ChunkSender sender;
  std::shared_ptr<SessionStats> stats;  // microphone only: counts refused sends
  std::shared_ptr<layer::AudioClient> client;
  std::shared_ptr<layer::AudioCaptureClient> capture;
  std::shared_ptr<layer::Event> event;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ErrorSlot> error;
  std::string label;
  std::uint32_t rate = kTimelineRate;
  std::uint32_t wait_ms = 2000;
  double started_at = 0.0;  // seconds on the shared clock when the client started
  std::shared_ptr<layer::Event> wake_reference;  // microphone only: CaptureOptions::wake_reference
};

inline constexpr std::string_view kOutputLabel = "output";
inline constexpr std::string_view kMicrophoneLabel = "microphone capture";
inline constexpr std::string_view kReferenceLabel = "speaker reference capture";
inline constexpr std::uint32_t kMicrophoneWaitMs = 2000;
inline constexpr std::uint32_t kReferenceWaitMs = 10;
inline constexpr std::uint64_t kCaptureBufferMs = 100;
inline constexpr std::uint64_t kKeepAliveBufferMs = 50;
// With no reference piece for this long, the loopback hands on silence up to the present: a sink that
// plays nothing may deliver nothing, and that is no stopped capture. (Before the first piece, at once.)
inline constexpr double kReferenceSilenceAfter = 0.05;
// At most this much of it per wake.
inline constexpr double kReferenceSilenceMost = 0.1;

void render_thread(RenderThreadInput input);
void capture_thread(CaptureThreadInput input);

// Opens a render stream on the endpoint and starts its "qm-render" thread. Audio it drops to pay back
// padded silence is added to the `dropped_samples` of `stats`, when given.
WinResult<OutputStream> open_output(std::string_view endpoint_id, std::uint32_t rate, std::uint64_t buffer_ms,
                                    std::shared_ptr<RenderQueue> queue, std::shared_ptr<SessionStats> stats = nullptr);

// How a capture stream is opened.
struct CaptureOptions {
  ChunkKind kind = ChunkKind::Microphone;  // Reference: loopback of a render endpoint, "qm-loopback"
  std::shared_ptr<SessionStats> stats;     // microphone only
  // Microphone: the speaker reference stream's event (CaptureStream::wake), set whenever a packet was
  // handed on. A microphone piece waits for the reference up to its time; while the speakers play
  // nothing, the loopback makes that up as silence when it wakes, which its own timer would do up to one
  // of its waits later, at a phase that drifts against the microphone's.
  std::shared_ptr<layer::Event> wake_reference = nullptr;
};

// Opens a capture stream (100 ms buffer, 48000 Hz) on the endpoint and starts its thread with the
// sending end.
WinResult<CaptureStream> open_capture(std::string_view endpoint_id, CaptureOptions options, ChunkSender sender);

}  // namespace qm_win
