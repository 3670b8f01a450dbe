#include "qm-win/streams.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "qm-win/endpoints.hpp"
#include "qm-win/output_rate.hpp"
#include "qm-win/realtime.hpp"

namespace qm_win {

namespace {

// Now on the clock the capture streams stamp their audio with.
double capture_seconds(layer::Backend& backend) { return static_cast<double>(backend.performance_counter()) * 1e-7; }

}  // namespace

// ---- Error slots --------------------------------------------------------------------------------

void ErrorSlot::set(std::string text) {
  std::lock_guard lock(mutex_);
  if (!text_) text_ = std::move(text);
}

std::optional<std::string> ErrorSlot::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string stream_error_text(std::string_view label, const WindowsError& error) {
  if (error.code == layer::AUDCLNT_E_DEVICE_INVALIDATED)
    return fmt::format("{}: the device was removed or reconfigured", label);
  return fmt::format("{}: {}", label, error.text());
}

void report_stream_error(ErrorSlot& slot, std::string_view label, const WindowsError& error) {
  slot.set(stream_error_text(label, error));
}

// ---- Opening clients ----------------------------------------------------------------------------

OpenedClient::OpenedClient(OpenedClient&& other) noexcept
    : client(std::move(other.client)), event(std::move(other.event)), armed(other.armed) {
  other.armed = false;
}

OpenedClient& OpenedClient::operator=(OpenedClient&& other) noexcept {
  if (this != &other) {
    this->~OpenedClient();
    client = std::move(other.client);
    event = std::move(other.event);
    armed = other.armed;
    other.armed = false;
  }
  return *this;
}

OpenedClient::~OpenedClient() {
  if (!armed) return;
  armed = false;
  if (client) (void)client->stop();
  if (event) (void)event->close();
}

layer::WaveFormat stream_format(std::uint32_t rate) {
  layer::WaveFormat format;
  format.format_tag = layer::WAVE_FORMAT_IEEE_FLOAT;
  format.channels = 1;
  format.samples_per_sec = rate;
  format.avg_bytes_per_sec = rate * 4;
  format.block_align = 4;
  format.bits_per_sample = 32;
  format.extra_size = 0;
  return format;
}

WinResult<OpenedClient> open_audio_client(layer::Device& device, std::uint32_t rate, bool loopback,
                                          std::uint64_t buffer_ms) {
  std::shared_ptr<layer::AudioClient> client;
  const layer::HResult activated = device.activate_audio_client(client);
  if (auto error = call_failure(activated, client)) return std::unexpected(*std::move(error));

  std::uint32_t flags = layer::AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | layer::AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                        layer::AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
  if (loopback) flags |= layer::AUDCLNT_STREAMFLAGS_LOOPBACK;
  const auto duration = static_cast<std::int64_t>(buffer_ms) * 10'000;
  if (const layer::HResult hr = client->initialize(layer::ShareMode::Shared, flags, duration, 0, stream_format(rate));
      layer::failed(hr))
    return win_fail(hr);

  std::shared_ptr<layer::Event> event = layer::backend()->create_event();
  if (!event) return std::unexpected(WindowsError::from_win32(layer::get_last_error()));
  if (const layer::HResult hr = client->set_event_handle(event); layer::failed(hr)) {
    (void)event->close();
    return win_fail(hr);
  }
  return OpenedClient(std::move(client), std::move(event));
}

WindowsError spawn_error(const layer::SpawnResult& result) {
  if (result.os_error) return WindowsError::from_win32(*result.os_error);
  return WindowsError::from(layer::E_UNEXPECTED);
}

// ---- Stream records -----------------------------------------------------------------------------

namespace {

// The thread waits on its event for up to seconds when the device delivers nothing: wake it.
void stop_and_join_thread(const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<layer::Event>& wake,
                          std::thread& thread) {
  if (stop) stop->store(true);
  if (wake && thread.joinable()) wake->set();
  if (thread.joinable()) thread.join();
}

}  // namespace

OutputStream& OutputStream::operator=(OutputStream&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop = std::move(other.stop);
    wake = std::move(other.wake);
    error = std::move(other.error);
    underrun = std::move(other.underrun);
    thread = std::move(other.thread);
    rate = other.rate;
  }
  return *this;
}

void OutputStream::stop_and_join() { stop_and_join_thread(stop, wake, thread); }

CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop = std::move(other.stop);
    wake = std::move(other.wake);
    error = std::move(other.error);
    thread = std::move(other.thread);
    rate = other.rate;
  }
  return *this;
}

void CaptureStream::stop_and_join() { stop_and_join_thread(stop, wake, thread); }

// ---- Thread bodies ------------------------------------------------------------------------------

std::uint32_t render_lead(const RenderDevice& device, std::uint32_t queued, std::size_t waiting, bool started) {
  if (started || waiting == 0) return 0;
  return device.cushion - std::min(device.cushion, queued);
}

std::uint32_t render_level_now(std::uint32_t queued, std::optional<double> reported_at, double now, std::uint32_t rate) {
  if (!reported_at) return queued;
  const auto played = static_cast<std::uint32_t>(std::lround(std::clamp(now - *reported_at, 0.0, 1.0) * rate));
  return queued - std::min(queued, played);
}

// Silence keeps this much in a device that does not keep time.
std::uint32_t render_low_water(const RenderDevice& device) { return device.buffer_frames / 6; }

RenderFill render_fill(const RenderDevice& device, std::uint32_t queued, std::uint32_t got, bool started) {
  const std::uint32_t have = queued + got;
  const std::uint32_t room = device.buffer_frames - std::min(device.buffer_frames, have);
  if (!started) return {std::min(room, device.cushion - std::min(device.cushion, have)), 0};
  if (device.keeps_time && have > 0) return {};
  const std::uint32_t low_water = render_low_water(device);
  const std::uint32_t silence = std::min(room, low_water - std::min(low_water, have));
  return {silence, silence};
}

std::uint32_t render_wake_level(const RenderDevice& device, bool started) {
  if (!started) return device.cushion;
  return device.keeps_time ? 1 : render_low_water(device);
}

std::uint32_t render_cushion(std::uint32_t buffer_frames, std::uint32_t granted) {
  if (granted > 0 && granted < buffer_frames) return granted;
  return buffer_frames * 2 / 3;
}

std::uint32_t render_dry_grace(std::uint32_t buffer_frames, std::uint32_t granted) {
  if (granted == 0 || granted >= buffer_frames) return 0;
  return (buffer_frames - granted) / 2;
}

std::size_t render_pay_back(std::uint64_t owed, std::uint64_t lowest, std::uint32_t cushion, std::uint32_t reserve,
                            std::size_t waiting, std::size_t above_settled) {
  const std::uint64_t settled_room =
      std::min<std::uint64_t>(above_settled, lowest - std::min<std::uint64_t>(lowest, reserve));
  const std::uint64_t room = std::max<std::uint64_t>(lowest - std::min<std::uint64_t>(lowest, cushion), settled_room);
  if (owed == 0 || room == 0) return 0;
  const auto back = static_cast<std::size_t>(std::min<std::uint64_t>({owed, waiting, room}));
  return back == owed || back >= kPayBackPiece ? back : 0;
}

void RenderLevelLow::look(double now, std::uint64_t level) {
  if (!seen_ || now - start_ >= kWindowSeconds) {
    // A window ends: it becomes the one before. (Looks come at every request of the device, many to a
    // window; a window without any is a stall, whose level the look after it shows.)
    whole_ = seen_;
    before_low_ = seen_ ? now_low_ : level;
    now_low_ = level;
    start_ = now;
    seen_ = true;
    return;
  }
  now_low_ = std::min(now_low_, level);
}

std::optional<std::uint64_t> RenderLevelLow::lowest() const {
  if (!whole_) return std::nullopt;
  return std::min(now_low_, before_low_);
}

void RenderLevelLow::lower(std::uint64_t frames) {
  now_low_ -= std::min(now_low_, frames);
  before_low_ -= std::min(before_low_, frames);
}

void render_thread(RenderThreadInput in) {
  MmcssGuard guard = register_realtime_thread(MmcssTask::ProAudio);
  const std::shared_ptr<layer::Backend> backend = layer::backend();
  std::vector<float> scratch(in.buffer_frames, 0.0f);
  OutputRateMatch rate(in.buffer_frames);
  bool started = false;
  std::uint64_t written = 0;  // frames written to the device so far
  std::uint64_t owed = 0;     // silence padded in and not yet paid back
  RenderLevelLow low;         // the level at its lowest of late, which says what of `owed` can go
  // A device that keeps time and reports itself dry may still be playing the last audio: the thread
  // waits for the next piece a moment before padding it.
  bool waiting_dry = false;  // the thread waits for audio before it pads
  double dry_since = 0.0;    // since when it does
  double spared_at = -1e9;   // when audio last came in time within such a wait
  std::uint32_t wait_ms = 2000;
  std::optional<RenderDevice> seen;  // the device as the last wake that got that far found it
  bool looked_again = false;
  // What of its own the thread left waiting when it last went to sleep: until audio reaches the queue,
  // which wakes it, the level at the device's requests is the device's plus this.
  std::uint64_t left_waiting = 0;

  while (!in.stop->load()) {
    // The device's requests wake the thread only where it has work then: silence to write, or, with audio
    // still waiting for room, a device below its cushion (from which a late piece would run it dry). A
    // request between the thread's last look and its telling went by the level told before: with audio
    // waiting, one more look after telling.
    if (seen) {
      const std::size_t left = in.queue->len();
      const bool backlog = left > 0;
      left_waiting = left + rate.held();
      const std::uint32_t wake_level = backlog ? seen->cushion : render_wake_level(*seen, started);
      in.client->wake_below(wake_level);
      std::uint32_t now_queued = 0;
      const bool again = backlog && !looked_again &&
                         !layer::failed(in.client->get_current_padding(now_queued)) && now_queued < wake_level;
      if (again) in.event->set();
      looked_again = again;
    }
    const auto waited = in.event->wait(wait_ms);
    wait_ms = 2000;
    if (waited == layer::Event::WaitResult::Failed) {
      // A broken event would return at once forever: end the stream instead of spinning.
      report_stream_error(*in.error, kOutputLabel, WindowsError::from_win32(layer::get_last_error()));
      break;
    }
    if (in.stop->load()) break;
    std::uint32_t queued = 0;
    if (const layer::HResult hr = in.client->get_current_padding(queued); layer::failed(hr)) {
      report_stream_error(*in.error, kOutputLabel, WindowsError::from(hr));
      break;
    }
    const std::optional<double> reported_at = in.client->padding_time();
    if ((waited != layer::Event::WaitResult::Signaled && !waiting_dry) || queued >= in.buffer_frames) continue;

    const bool keeps_time = in.client->keeps_time();
    const RenderDevice device{in.buffer_frames, render_cushion(in.buffer_frames, in.client->granted_frames()), keeps_time};
    seen = device;
    // What was padded is paid back from the oldest late audio, before it reaches the device, where the
    // level has stayed above the cushion by as much for a while. The device's lows at requests that did
    // not wake the thread count too, with what the thread had left waiting then.
    const std::size_t waiting = in.queue->len();
    const double now = capture_seconds(*backend);
    if (started) {
      if (const auto device_low = in.client->lowest_padding()) low.look(now, *device_low + left_waiting);
      low.look(now, std::uint64_t{queued} + waiting + rate.held());
    }
    const std::optional<std::uint64_t> lowest = low.lowest();
    if (const std::size_t back = lowest ? render_pay_back(owed, *lowest, device.cushion, render_low_water(device), waiting,
                                                          rate.above_settled())
                                        : 0;
        back > 0) {
      const std::size_t dropped = in.queue->discard(back);
      owed -= dropped;  // never more than was asked for, which is never more than is owed
      rate.dropped(dropped);
      low.lower(dropped);
      if (in.stats) in.stats->dropped_samples.fetch_add(dropped, std::memory_order_relaxed);
    }
    // Dry, with nothing to write: wait out the grace before padding, unless audio only just came in time
    // within the last one.
    if (!started || !keeps_time || queued > 0 || waiting + rate.held() > 0) {
      if (waiting_dry) spared_at = now;
      waiting_dry = false;
    } else if (now - spared_at >= kRenderDryAgainSeconds) {
      const auto grace = static_cast<double>(render_dry_grace(in.buffer_frames, in.client->granted_frames())) / in.rate;
      if (!waiting_dry) dry_since = now;
      waiting_dry = true;
      if (const double left = dry_since + grace - now; left > 0.0) {
        wait_ms = std::max(1u, static_cast<std::uint32_t>(std::ceil(left * 1000.0)));
        continue;
      }
      waiting_dry = false;
    }
    const std::uint32_t free = in.buffer_frames - queued;
    // The first real audio goes behind a whole cushion of silence, however much of it the device has
    // played since it was last topped up: the call starts with all of its cushion against late audio.
    // Measured from what the device holds now, which matters only until then.
    std::uint32_t lead = started ? 0
                                 : std::min(free, render_lead(device, render_level_now(queued, reported_at, now, in.rate),
                                                              in.queue->len() + rate.held(), started));
    const auto got = static_cast<std::uint32_t>(rate.pull(*in.queue, scratch.data() + lead, free - lead));
    if (got > 0)
      started = true;
    else
      lead = 0;
    const RenderFill fill = render_fill(device, queued + lead, got, started);
    const std::uint32_t n = lead + got + fill.silence;
    if (n > 0) {
      std::uint8_t* data = nullptr;
      if (const layer::HResult hr = in.render->get_buffer(n, data); layer::failed(hr)) {
        report_stream_error(*in.error, kOutputLabel, WindowsError::from(hr));
        break;
      }
      std::fill(scratch.begin(), scratch.begin() + lead, 0.0f);
      std::fill(scratch.begin() + lead + got, scratch.begin() + n, 0.0f);
      if (data) std::memcpy(data, scratch.data(), std::size_t{n} * sizeof(float));
      (void)in.render->release_buffer(n, 0);
      written += n;
      // Counted once it is on the device: whoever reads the count finds the silence there.
      if (fill.underrun > 0) in.underrun->fetch_add(fill.underrun, std::memory_order_release);
    }
    // A device that does not keep time would have played all of the late audio after its own silence:
    // there the pad costs no audio, and none is dropped for it.
    if (keeps_time) owed += fill.underrun;
    if (started) rate.observe(queued + n, written, *in.queue, capture_seconds(*backend), reported_at);
  }

  (void)in.client->stop();
  (void)in.event->close();
}

void capture_thread(CaptureThreadInput in) {
  MmcssGuard guard = register_realtime_thread(MmcssTask::ProAudio);
  // Held for the thread's life: the clock is read on every idle wake of the reference stream.
  const std::shared_ptr<layer::Backend> backend = layer::backend();
  const double rate = static_cast<double>(in.rate);
  const bool reference = in.kind == ChunkKind::Reference;
  // Where the stream's audio has reached on the timeline. Until a packet says otherwise, it starts with
  // the client: speakers that never play deliver nothing, and their silence since then is the reference.
  double running_time = in.started_at;
  bool seen = false;
  std::uint64_t next_position = 0;  // the device position the next packet should have
  // A buffer whose send was refused, kept for the next packet instead of being freed.
  std::vector<float> spare;

  auto fail = [&](const WindowsError& error) { report_stream_error(*in.error, in.label, error); };
  auto send = [&](std::vector<float>&& samples, double time) {
    const auto frames = samples.size();
    CaptureChunk chunk{in.kind, std::move(samples), time};
    if (!in.sender.try_send(chunk)) {
      if (in.stats) in.stats->dropped_samples.fetch_add(frames, std::memory_order_relaxed);
      spare = std::move(chunk.samples);
    }
  };
  auto buffer = [&](std::uint32_t frames) {
    if (spare.capacity() >= frames) {
      std::vector<float> b = std::move(spare);
      spare = {};
      b.clear();
      return b;
    }
    return in.sender.take_buffer(frames);
  };

  bool failed = false;
  while (!failed && !in.stop->load()) {
    if (in.event->wait(in.wait_ms) == layer::Event::WaitResult::Failed) {
      fail(WindowsError::from_win32(layer::get_last_error()));
      break;
    }
    bool delivered = false;
    for (;;) {
      std::uint32_t size = 0;
      if (const layer::HResult hr = in.capture->get_next_packet_size(size); layer::failed(hr)) {
        fail(WindowsError::from(hr));
        failed = true;
        break;
      }
      if (size == 0) break;

      std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      std::uint64_t position = 0;
      std::uint64_t qpc = 0;
      const layer::HResult got = in.capture->get_buffer(data, frames, flags, &position, &qpc);
      if (layer::failed(got)) {
        fail(WindowsError::from(got));
        failed = true;
        break;
      }
      if (frames == 0) {
        // Nothing to hand on; an empty packet ends this drain.
        if (got == layer::S_OK) (void)in.capture->release_buffer(0);
        break;
      }

      std::vector<float> samples = buffer(frames);
      if (data == nullptr || (flags & layer::AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
        samples.assign(frames, 0.0f);
      } else {
        samples.resize(frames);
        std::memcpy(samples.data(), data, std::size_t{frames} * sizeof(float));
        // A device sample that is not a number would poison every filter state after it.
        for (float& x : samples) {
          if (!std::isfinite(x)) x = 0.0f;
        }
      }
      (void)in.capture->release_buffer(frames);

      // Audio the device lost before this packet (its buffer overflowed): the packet says so, and its
      // position tells how much.
      if ((flags & layer::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 && seen && position > next_position && in.stats)
        in.stats->dropped_samples.fetch_add(position - next_position, std::memory_order_relaxed);
      next_position = position + frames;

      const double duration = static_cast<double>(frames) / rate;
      double time;
      if (qpc != 0 && (flags & layer::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0) {
        time = static_cast<double>(qpc) * 1e-7;
      } else if (seen) {
        time = running_time;
      } else {
        // The first packet without a timestamp: it ends now, on the same clock as the other stream.
        time = static_cast<double>(backend->performance_counter()) * 1e-7 - duration;
      }

      send(std::move(samples), time);
      running_time = time + duration;
      seen = true;
      delivered = true;
    }
    if (delivered && in.wake_reference) in.wake_reference->set();
    // The speakers' loopback delivers nothing while nothing plays: their silence is still a reference.
    // It goes in pieces no longer than a packet, which the channel's buffers hold without allocating.
    // Until the speakers' first packet it follows the present: an idle sink may start playing only when
    // audio reaches it (a second later, on the daemon), and a microphone held for a reference that is not
    // there yet would reach the outputs in bursts, one for each piece of silence made up.
    if (reference && !failed && !delivered) {
      const double now = static_cast<double>(backend->performance_counter()) * 1e-7;
      if (now - running_time > (seen ? kReferenceSilenceAfter : 0.0)) {
        auto frames = static_cast<std::uint32_t>(std::min((now - running_time) * rate, rate * kReferenceSilenceMost));
        const auto piece_most = static_cast<std::uint32_t>(kChannelBufferFrames);
        while (frames > 0) {
          const std::uint32_t piece = std::min(frames, piece_most);
          std::vector<float> silence = buffer(piece);
          silence.assign(piece, 0.0f);
          send(std::move(silence), running_time);
          running_time += static_cast<double>(piece) / rate;
          frames -= piece;
        }
      }
    }
  }

  (void)in.client->stop();
  (void)in.event->close();
  in.sender.release();
}

// ---- Opening streams ----------------------------------------------------------------------------

WinResult<OutputStream> open_output(std::string_view endpoint_id, std::uint32_t rate, std::uint64_t buffer_ms,
                                    std::shared_ptr<RenderQueue> queue, std::shared_ptr<SessionStats> stats) {
  auto device = endpoint_by_id(endpoint_id);
  if (!device) return std::unexpected(device.error());
  auto opened = open_audio_client(**device, rate, false, buffer_ms);
  if (!opened) return std::unexpected(opened.error());

  std::uint32_t frames = 0;
  if (const layer::HResult hr = opened->client->get_buffer_size(frames); layer::failed(hr)) return win_fail(hr);
  std::shared_ptr<layer::AudioRenderClient> render;
  if (auto error = call_failure(opened->client->get_render_service(render), render))
    return std::unexpected(*std::move(error));
  if (const layer::HResult hr = opened->client->start(); layer::failed(hr)) return win_fail(hr);
  queue->wake_on_push(opened->event);

  OutputStream stream;
  stream.stop = std::make_shared<std::atomic<bool>>(false);
  stream.wake = opened->event;
  stream.error = ErrorSlot::make();
  stream.underrun = std::make_shared<std::atomic<std::uint64_t>>(0);
  stream.rate = rate;

  RenderThreadInput input{opened->client, std::move(render), opened->event,  stream.stop,          stream.error,
                          std::move(queue), stream.underrun, frames,         std::move(stats), rate};
  auto spawned = layer::backend()->spawn_thread(
      "qm-render", [input = std::move(input)]() mutable { render_thread(std::move(input)); });
  if (!spawned.thread) return std::unexpected(spawn_error(spawned));
  stream.thread = std::move(*spawned.thread);
  opened->disarm();
  return stream;
}

WinResult<CaptureStream> open_capture(std::string_view endpoint_id, CaptureOptions options, ChunkSender sender) {
  const bool reference = options.kind == ChunkKind::Reference;
  auto device = endpoint_by_id(endpoint_id);
  if (!device) return std::unexpected(device.error());
  auto opened = open_audio_client(**device, kTimelineRate, reference, kCaptureBufferMs);
  if (!opened) return std::unexpected(opened.error());

  std::shared_ptr<layer::AudioCaptureClient> capture;
  if (auto error = call_failure(opened->client->get_capture_service(capture), capture))
    return std::unexpected(*std::move(error));
  if (const layer::HResult hr = opened->client->start(); layer::failed(hr)) return win_fail(hr);
  const double started_at = static_cast<double>(layer::backend()->performance_counter()) * 1e-7;

  CaptureStream stream;
  stream.stop = std::make_shared<std::atomic<bool>>(false);
  stream.wake = opened->event;
  stream.error = ErrorSlot::make();
  stream.rate = kTimelineRate;

  CaptureThreadInput input;
  input.kind = options.kind;
  input.sender = std::move(sender);
  input.stats = reference ? nullptr : std::move(options.stats);
  input.client = opened->client;
  input.capture = std::move(capture);
  input.event = opened->event;
  input.stop = stream.stop;
  input.error = stream.error;
  input.label = std::string(reference ? kReferenceLabel : kMicrophoneLabel);
  input.rate = kTimelineRate;
  input.wait_ms = reference ? kReferenceWaitMs : kMicrophoneWaitMs;
  input.started_at = started_at;
  input.wake_reference = reference ? nullptr : std::move(options.wake_reference);

  // A refused start destroys the body, and with it this stream's sending end.
  auto spawned = layer::backend()->spawn_thread(
      reference ? "qm-loopback" : "qm-capture",
      [input = std::move(input)]() mutable { capture_thread(std::move(input)); });
  if (!spawned.thread) return std::unexpected(spawn_error(spawned));
  stream.thread = std::move(*spawned.thread);
  opened->disarm();
  return stream;
}

}  // namespace qm_win
