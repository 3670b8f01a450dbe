#pragma once
// The simulated audio backend: scripted endpoints with properties, defaults per direction and role,
// audio sessions of other processes, failures injectable per call (for the whole backend, one
// endpoint or one session), render clients whose written samples the test takes, capture clients fed
// with packets the test pushes, a loopback that delivers what the render clients of an endpoint
// wrote, and logs of stream starts and stops, real-time calls and thread starts.
//
// Script endpoints before the code under test uses them (or while it is idle); failures, and the
// stream calls (push_capture, take_rendered, invalidate), may be scripted at any time from any thread.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-win/audio_layer.hpp"

namespace qm_win::sim {

// Result codes of the simulated audio clients beyond those the program names.
inline constexpr layer::HResult AUDCLNT_E_NOT_INITIALIZED = layer::hresult(0x88890001);
inline constexpr layer::HResult AUDCLNT_E_ALREADY_INITIALIZED = layer::hresult(0x88890002);
inline constexpr layer::HResult AUDCLNT_E_WRONG_ENDPOINT_TYPE = layer::hresult(0x88890003);
inline constexpr layer::HResult AUDCLNT_E_NOT_STOPPED = layer::hresult(0x88890005);
inline constexpr layer::HResult AUDCLNT_E_BUFFER_TOO_LARGE = layer::hresult(0x88890006);
inline constexpr layer::HResult AUDCLNT_E_OUT_OF_ORDER = layer::hresult(0x88890007);
inline constexpr layer::HResult AUDCLNT_S_BUFFER_EMPTY = layer::hresult(0x08890001);
inline constexpr layer::HResult S_FALSE = 1;
inline constexpr layer::HResult E_INVALIDARG = layer::hresult(0x80070057);

// The calls whose outcome a test can script.
enum class Call : std::uint8_t {
  CreateDeviceEnumerator,
  EnumAudioEndpoints,
  CollectionGetCount,
  CollectionItem,
  GetDefaultAudioEndpoint,
  GetDevice,
  GetId,
  OpenPropertyStore,
  ActivateAudioClient,
  ActivateSessionManager,
  GetSessionEnumerator,
  SessionGetCount,
  GetSession,
  GetState,
  QueryControl2,
  GetProcessId,
  Initialize,
  GetBufferSize,
  SetEventHandle,
  GetCurrentPadding,
  Start,
  Stop,
  GetRenderService,
  GetCaptureService,
  RenderGetBuffer,
  RenderReleaseBuffer,
  GetNextPacketSize,
  CaptureGetBuffer,
  CaptureReleaseBuffer,
  CreateEvent,
  SetThreadPowerThrottling,
  SetProcessPowerThrottling,
  AvSetMmThreadCharacteristics,
  AvRevertMmThreadCharacteristics,
  SpawnThread,
  EventWait,  // a failed wait; the failure's last_error is the reason
};

// How a scripted call fails.
struct Failure {
  // The result code. S_OK on a call that hands out an object: success without the object.
  layer::HResult code = layer::E_UNEXPECTED;
  // For the calls that report through the thread's last error (events, throttling, MMCSS); for a
  // thread start the operating system's error code, 0 for a failure without one.
  std::uint32_t last_error = layer::ERROR_ACCESS_DENIED;
  // The handle a refused MMCSS registration returns (0 or kInvalidHandle).
  layer::TaskHandle handle = 0;
  // How many calls fail; -1 for all of them.
  int times = -1;
};

// Scripted failures by call; a failure with a count is used up call by call, then the next one
// queued for that call applies. Safe to change while other threads make the calls.
class Failures {
 public:
  Failures() = default;
  Failures(const Failures& other);
  Failures& operator=(const Failures& other);

  // Replaces what is scripted for the call.
  void set(Call call, Failure failure = {});
  // Queues a failure after those already scripted for the call.
  void then(Call call, Failure failure);
  void clear(Call call);
  std::optional<Failure> take(Call call);

 private:
  mutable std::mutex mutex_;
  std::map<Call, std::deque<Failure>> failures_;
};

// An audio session on an endpoint.
struct SimSession {
  layer::AudioSessionState state = layer::AudioSessionState::Active;
  std::optional<std::uint32_t> pid;  // none: the process id cannot be read
  Failures failures;                  // GetState, QueryControl2, GetProcessId
};

struct SimEndpoint {
  std::u16string id;
  layer::DataFlow flow = layer::DataFlow::Render;
  layer::PropVariant name;
  layer::PropVariant form_factor;
  layer::PropVariant adapter;
  std::uint32_t state = layer::DEVICE_STATE_ACTIVE;
  std::vector<SimSession> sessions;
  std::map<layer::PropertyKey, layer::HResult> property_failures;  // GetValue of one property
  Failures failures;  // the calls on this endpoint's device, sessions and clients
  // Its render clients say they keep time (they still play all that is written, as the test takes it).
  bool keeps_time = false;
  // Its render clients say the server holds this many frames of their buffer (0: all of it).
  std::uint32_t granted = 0;
  // Its render clients, as a sound server's, ask for more only while they hold less than their render
  // thread named (wake_below), and keep the least they held when the test took audio from them without
  // their asking (lowest_padding).
  bool asks_below = false;
  // Its render clients, as a sound server's, tell what they hold as of their last request (their start, or
  // a take that asks), and when that was (padding_time): what the test took since without asking is still
  // counted.
  bool tells_at_requests = false;
  // How many times its render clients were asked what they hold (read through render_looks).
  std::uint64_t render_looks = 0;
};

// Property values for scripting.
layer::PropVariant text(std::string_view utf8);
layer::PropVariant number(std::uint32_t value);
layer::PropVariant other_type();

// A capture packet.
struct SimPacket {
  std::vector<float> samples;  // one channel
  std::uint32_t flags = 0;     // AUDCLNT_BUFFERFLAGS_*
  std::uint64_t qpc = 0;       // performance-counter position, 100 ns units; 0: none
  bool null_data = false;      // hand out no data pointer
  std::uint64_t lost_before = 0;  // frames the device lost just before this packet (its position skips them)
};

// What an audio client was initialised with.
struct SimClientInfo {
  layer::ShareMode mode = layer::ShareMode::Shared;
  std::uint32_t flags = 0;
  std::int64_t buffer_duration = 0;
  std::int64_t periodicity = 0;
  layer::WaveFormat format;
  std::uint32_t buffer_frames = 0;
  bool started = false;
};

class SimBackend final : public layer::Backend {
 public:
  SimBackend();
  ~SimBackend() override;

  // ---- scripting
  SimEndpoint& add_endpoint(SimEndpoint endpoint);
  SimEndpoint& endpoint(std::u16string_view id);
  // The default endpoint of a direction for a role; none: there is none.
  void set_default(layer::DataFlow flow, layer::Role role, std::optional<std::u16string> id);
  Failures& failures();
  void set_process_id(std::uint32_t pid);

  // ---- streams
  // Delivers a packet to every started capture client of the endpoint; returns how many got it.
  std::size_t push_capture(std::u16string_view id, const SimPacket& packet);
  // Plays `frames` frames of the endpoint: the sum of what its started render clients wrote (silence
  // where they wrote nothing), taken out of their buffers; their events are signalled unless `ask` is
  // false (a device that plays on without asking for more yet) or the endpoint asks_below and they hold at
  // least what their render thread named.
  std::vector<float> take_rendered(std::u16string_view id, std::size_t frames, bool ask = true);
  // The most frames any render client of the endpoint has written and that were not yet played.
  std::size_t rendered_frames(std::u16string_view id);
  // How many times its render clients were asked what they hold (GetCurrentPadding): a render thread
  // looks at every wake, so a count that moved on twice says it finished a wake since the first look.
  std::uint64_t render_looks(std::u16string_view id);
  // The device is gone: every later call on it or its clients fails with AUDCLNT_E_DEVICE_INVALIDATED.
  void invalidate(std::u16string_view id);
  std::vector<SimClientInfo> client_infos(std::u16string_view id);

  // ---- the device clock
  // One performance counter (100 ns units) for every stream: what `performance_counter` reads and
  // what loopback packets are stamped with (the clock plus the frames still queued ahead of them).
  // It starts at 1 s and moves only when a test advances it.
  std::uint64_t device_clock();
  void advance_clock(std::uint64_t ticks);
  // Held, a wait on an event returns only once the event is set: a thread that wakes by its own timer
  // sleeps on, as one on a loaded machine may for longer than its timeout.
  void hold_wait_timeouts(bool held);

  // ---- threads
  // Refuses every later start of a thread with this name, with the operating system's error code
  // (0: a failure without one).
  void refuse_thread(std::string name, std::uint32_t os_error);
  // Threads started through the backend that have not finished yet.
  std::size_t running_threads();

  // ---- logs
  // "start {id}" and "stop {id}", with " (loopback)" for loopback clients, in call order.
  std::vector<std::string> stream_log();
  // "SetThreadInformation {version} {control} {state}", "SetProcessInformation ...",
  // "AvSetMmThreadCharacteristicsW {task}", "AvRevertMmThreadCharacteristics".
  std::vector<std::string> realtime_log();
  // Names of the threads started.
  std::vector<std::string> threads_started();

  // ---- layer::Backend
  layer::HResult create_device_enumerator(std::shared_ptr<layer::DeviceEnumerator>& enumerator) override;
  std::shared_ptr<layer::Event> create_event() override;
  std::uint32_t current_process_id() override;
  std::uint64_t performance_counter() override;
  bool set_thread_power_throttling(const layer::PowerThrottlingState& state) override;
  bool set_process_power_throttling(const layer::PowerThrottlingState& state) override;
  layer::TaskHandle av_set_mm_thread_characteristics(std::u16string_view task_name,
                                                     std::uint32_t& task_index) override;
  bool av_revert_mm_thread_characteristics(layer::TaskHandle handle) override;
  layer::SpawnResult spawn_thread(std::string name, std::function<void()> body) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm_win::sim
