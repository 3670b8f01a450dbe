#pragma once
// The audio layer: the small set of platform calls the audio code is written against. Its shape follows
// the Windows Core Audio, MMCSS and power-throttling calls one to one: every call returns a raw result
// code and fills possibly-empty object references, so the rules about property defaults, missing
// objects and error texts stay in the code above this layer. A backend implements the audio side
// (the simulated backend for tests; a sound server later); the thread and scheduling calls have a
// Linux implementation that backends inherit.
//
// How a sound-server backend maps onto it: sinks are render endpoints and sources capture endpoints
// (a sink's monitor source is not listed; a loopback client on a sink records from it); the server's
// default sink and source answer for both roles; the session manager of an endpoint lists the
// sink-inputs or source-outputs connected to it, a corked one as inactive, with the
// "application.process.id" property as the process id (unreadable when absent); a sink or source
// that disappears makes the calls on its clients fail with AUDCLNT_E_DEVICE_INVALIDATED. Calls stay
// synchronous: a backend with an asynchronous main loop waits for each operation to complete, and
// its stream callbacks signal the clients' events.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qm-core/os_error.hpp"

namespace qm_win::layer {

// A result code in the Windows HRESULT encoding: negative values are failures.
using HResult = std::int32_t;

constexpr HResult hresult(std::uint32_t bits) { return static_cast<HResult>(bits); }
constexpr bool succeeded(HResult code) { return code >= 0; }
constexpr bool failed(HResult code) { return code < 0; }

// The result codes this program names.
inline constexpr HResult S_OK = 0;
inline constexpr HResult E_POINTER = hresult(0x80004003);
inline constexpr HResult E_UNEXPECTED = hresult(0x8000FFFF);
inline constexpr HResult AUDCLNT_E_DEVICE_INVALIDATED = hresult(0x88890004);
// A Win32 "element not found" code as an HRESULT; what a query for a missing default endpoint returns.
inline constexpr HResult E_NOTFOUND = hresult(0x80070490);

// Win32 error codes (the thread's last error of the calls that report one that way).
inline constexpr std::uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;

// The HRESULT_FROM_WIN32 rule: 0 and negative values stay, others go into facility 7 with the
// failure bit set.
constexpr HResult hresult_from_win32(std::uint32_t code) {
  return hresult(qm_core::hresult_from_win32(static_cast<std::int32_t>(code)));
}

// The system's message for a result code, when it has one (no trailing line break).
std::optional<std::string> system_message(HResult code);
// What a failure of the sound server's own means, in the words of this system (the server is not
// running, the device was removed, the server did not answer); none for every other code.
std::optional<std::string> sound_server_message(HResult code);

// ---- The thread's last error --------------------------------------------------------------------

// Calls that report a failure as a flag or an empty handle leave the reason here, per thread.
std::uint32_t get_last_error();
void set_last_error(std::uint32_t code);

// ---- Devices ------------------------------------------------------------------------------------

// The platform's data-flow values.
enum class DataFlow : std::uint32_t { Render = 0, Capture = 1 };
// The platform's endpoint roles used here.
enum class Role : std::uint32_t { Console = 0, Communications = 2 };

inline constexpr std::uint32_t DEVICE_STATE_ACTIVE = 1;

// The endpoint properties read here.
enum class PropertyKey : std::uint8_t {
  DeviceFriendlyName,           // PKEY_Device_FriendlyName
  AudioEndpointFormFactor,      // PKEY_AudioEndpoint_FormFactor
  DeviceInterfaceFriendlyName,  // PKEY_DeviceInterface_FriendlyName
};

// The platform's EndpointFormFactor values.
namespace endpoint_form_factor {
inline constexpr std::uint32_t RemoteNetworkDevice = 0;
inline constexpr std::uint32_t Speakers = 1;
inline constexpr std::uint32_t LineLevel = 2;
inline constexpr std::uint32_t Headphones = 3;
inline constexpr std::uint32_t Microphone = 4;
inline constexpr std::uint32_t Headset = 5;
inline constexpr std::uint32_t Handset = 6;
inline constexpr std::uint32_t UnknownDigitalPassthrough = 7;
inline constexpr std::uint32_t SPDIF = 8;
inline constexpr std::uint32_t DigitalAudioDisplayDevice = 9;
}  // namespace endpoint_form_factor

// A property value as the store hands it out: text (UTF-16 code units, not necessarily valid), an
// unsigned 32-bit number, or any other variant type (including empty).
struct PropVariant {
  enum class Type : std::uint8_t { Empty, Text, UInt32, Other };
  Type type = Type::Empty;
  std::u16string text;
  std::uint32_t number = 0;
};

class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  virtual HResult get_value(PropertyKey key, PropVariant& value) = 0;
};

class AudioClient;
class AudioSessionManager;

class Device {
 public:
  virtual ~Device() = default;
  // The endpoint id as UTF-16 code units (not necessarily valid).
  virtual HResult get_id(std::u16string& id) = 0;
  // Opens the property store for reading.
  virtual HResult open_property_store(std::shared_ptr<PropertyStore>& store) = 0;
  // Activation of the two interfaces used here.
  virtual HResult activate_audio_client(std::shared_ptr<AudioClient>& client) = 0;
  virtual HResult activate_session_manager(std::shared_ptr<AudioSessionManager>& manager) = 0;
};

class DeviceCollection {
 public:
  virtual ~DeviceCollection() = default;
  virtual HResult get_count(std::uint32_t& count) = 0;
  virtual HResult item(std::uint32_t index, std::shared_ptr<Device>& device) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual HResult enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                       std::shared_ptr<DeviceCollection>& devices) = 0;
  virtual HResult get_default_audio_endpoint(DataFlow flow, Role role, std::shared_ptr<Device>& device) = 0;
  virtual HResult get_device(const std::u16string& id, std::shared_ptr<Device>& device) = 0;
};

// ---- Audio sessions -----------------------------------------------------------------------------

enum class AudioSessionState : std::uint32_t { Inactive = 0, Active = 1, Expired = 2 };

class AudioSessionControl2 {
 public:
  virtual ~AudioSessionControl2() = default;
  virtual HResult get_process_id(std::uint32_t& pid) = 0;
};

class AudioSessionControl {
 public:
  virtual ~AudioSessionControl() = default;
  virtual HResult get_state(AudioSessionState& state) = 0;
  // The query for the second session-control interface of the same session.
  virtual HResult query_control2(std::shared_ptr<AudioSessionControl2>& control) = 0;
};

class AudioSessionEnumerator {
 public:
  virtual ~AudioSessionEnumerator() = default;
  virtual HResult get_count(std::int32_t& count) = 0;
  virtual HResult get_session(std::int32_t index, std::shared_ptr<AudioSessionControl>& session) = 0;
};

class AudioSessionManager {
 public:
  virtual ~AudioSessionManager() = default;
  virtual HResult get_session_enumerator(std::shared_ptr<AudioSessionEnumerator>& sessions) = 0;
};

// ---- Streams ------------------------------------------------------------------------------------

// An auto-reset event: `set` wakes one waiter (or the next one to wait); `wait` consumes the signal.
class Event {
 public:
  enum class WaitResult : std::uint8_t { Signaled, Timeout, Failed };
  virtual ~Event() = default;
  virtual void set() = 0;
  virtual WaitResult wait(std::uint32_t timeout_ms) = 0;
  // CloseHandle: false (with the last error set) when the handle cannot be closed.
  virtual bool close() = 0;
};

enum class ShareMode : std::uint32_t { Shared = 0, Exclusive = 1 };

inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 1;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 2;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 4;

inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t extra_size = 0;
};

class AudioRenderClient {
 public:
  virtual ~AudioRenderClient() = default;
  virtual HResult get_buffer(std::uint32_t frames, std::uint8_t*& data) = 0;
  virtual HResult release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  virtual HResult get_next_packet_size(std::uint32_t& frames) = 0;
  // Positions are optional outputs; the performance-counter position is in 100 ns units (0: none).
  virtual HResult get_buffer(std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                             std::uint64_t* device_position, std::uint64_t* qpc_position) = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // buffer_duration and periodicity in 100 ns units.
  virtual HResult initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                             std::int64_t periodicity, const WaveFormat& format) = 0;
  virtual HResult get_buffer_size(std::uint32_t& frames) = 0;
  virtual HResult set_event_handle(std::shared_ptr<Event> event) = 0;
  virtual HResult get_current_padding(std::uint32_t& frames) = 0;
  // Render: whether the device, run dry, plays silence by itself and drops as much of the audio written
  // late, so that its timeline never falls behind. Without a lock, for the render thread's every wake.
  virtual bool keeps_time() const { return false; }
  // Render: the frames the server itself holds for the stream where it grants less than the buffer
  // (the rest of the buffer then waits in the client, in front of the server's); 0 where the buffer is
  // the device's own. It may change while the stream runs. Without a lock, like keeps_time.
  virtual std::uint32_t granted_frames() const { return 0; }
  // Render: the render thread has work to do at a request of the device only while the device holds fewer
  // than `frames` (a pad, the first cushion); audio reaching its queue wakes it anyway. A device that would
  // wake it at every request of its server then wakes it only below that level. Without a lock, like
  // keeps_time.
  virtual void wake_below(std::uint32_t frames) { (void)frames; }
  // Render: the least the device held at any of its requests that did not wake the render thread, since the
  // last call: the level's low points, which the thread no longer sees itself; none where every request
  // wakes it. Without a lock, like keeps_time.
  virtual std::optional<std::uint32_t> lowest_padding() { return std::nullopt; }
  // Render: when what get_current_padding last reported of the server's part was true (seconds on the clock
  // performance_counter reads): a server's part is known as of its last request. None where the padding is
  // read from the device at the call. Without a lock, like keeps_time.
  virtual std::optional<double> padding_time() const { return std::nullopt; }
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
  virtual HResult get_render_service(std::shared_ptr<AudioRenderClient>& client) = 0;
  virtual HResult get_capture_service(std::shared_ptr<AudioCaptureClient>& client) = 0;
};

// ---- Real-time settings -------------------------------------------------------------------------

// The layout of the platform's power-throttling records.
struct PowerThrottlingState {
  std::uint32_t version = 0;
  std::uint32_t control_mask = 0;
  std::uint32_t state_mask = 0;
};
static_assert(sizeof(PowerThrottlingState) == 12);

inline constexpr std::uint32_t THREAD_POWER_THROTTLING_CURRENT_VERSION = 1;
inline constexpr std::uint32_t THREAD_POWER_THROTTLING_EXECUTION_SPEED = 1;
inline constexpr std::uint32_t PROCESS_POWER_THROTTLING_CURRENT_VERSION = 1;
inline constexpr std::uint32_t PROCESS_POWER_THROTTLING_EXECUTION_SPEED = 1;
inline constexpr std::uint32_t PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION = 4;

// An MMCSS task handle; 0 and kInvalidHandle mean failure.
using TaskHandle = std::uintptr_t;
inline constexpr TaskHandle kInvalidHandle = ~TaskHandle{0};

// ---- The backend --------------------------------------------------------------------------------

// How a thread start ended: the thread, or the operating system's error code when it has one.
struct SpawnResult {
  std::optional<std::thread> thread;
  std::optional<std::uint32_t> os_error;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // CoCreateInstance of the device enumerator.
  virtual HResult create_device_enumerator(std::shared_ptr<DeviceEnumerator>& enumerator) = 0;
  // CreateEventW (auto-reset, not signalled): null with the last error set on failure.
  virtual std::shared_ptr<Event> create_event();
  virtual std::uint32_t current_process_id();
  // The performance counter that capture timestamps are given on, in 100 ns units (monotonic).
  virtual std::uint64_t performance_counter();

  // SetThreadInformation(GetCurrentThread(), ThreadPowerThrottling, ...): false with the last error set.
  virtual bool set_thread_power_throttling(const PowerThrottlingState& state);
  // SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, ...): false with the last error set.
  virtual bool set_process_power_throttling(const PowerThrottlingState& state);
  // AvSetMmThreadCharacteristicsW for the calling thread: 0 or kInvalidHandle with the last error set.
  virtual TaskHandle av_set_mm_thread_characteristics(std::u16string_view task_name, std::uint32_t& task_index);
  // AvRevertMmThreadCharacteristics on the thread that registered: false with the last error set.
  virtual bool av_revert_mm_thread_characteristics(TaskHandle handle);

  // Starts a named thread (default stack size) that runs the body inside the failure guard.
  virtual SpawnResult spawn_thread(std::string name, std::function<void()> body);
};

// The Linux scheduling of a registration, for the calling thread and without anything to revert: FIFO
// real-time at the task's priority, or where the process may not ask the kernel, round-robin real-time
// granted by RealtimeKit. False (with the last error set) where neither is granted.
bool set_thread_realtime(std::u16string_view task_name);

// The backend in use; a process-wide setting. Without an installed backend, creating the device
// enumerator fails with E_UNEXPECTED and the other calls use the Linux implementations.
std::shared_ptr<Backend> backend();
// Installs a backend (null: none) and returns the previous one. Per-thread objects obtained from the
// previous backend are no longer handed out.
std::shared_ptr<Backend> install_backend(std::shared_ptr<Backend> next);
// Counts installations, so per-thread caches can tell that the backend changed.
std::uint64_t backend_generation();

// Installs a backend for the life of the object.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<Backend> next) : previous_(install_backend(std::move(next))) {}
  ~ScopedBackend() { install_backend(std::move(previous_)); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::shared_ptr<Backend> previous_;
};

}  // namespace qm_win::layer
