#pragma once
// The audio layer over a PulseAudio sound server (PipeWire serves the same protocol).
//
// Sinks are render endpoints and sources (monitors left out) capture endpoints; a loopback client of a
// sink records its monitor source. The server's default sink and source answer for every role. Names
// come from "device.description", form factors from "device.form_factor". The sessions of a render
// endpoint are the recording clients of its monitor and of every source built on that monitor (the
// cable's recording side), with "application.process.id" as the process id. The server announces every
// change of its devices, defaults and recording clients; until it does, a listing is answered from what it
// last said, so a program that lists every few hundred milliseconds does not keep the server busy.
//
// Streams are float32, mono, at the requested rate, never moved by the server to another device, and
// created corked; each has a connection of its own. A stream the server drops (its device unloaded) or a lost connection turns every later
// call on it into AUDCLNT_E_DEVICE_INVALIDATED and wakes its waiting thread. Every wait on the server
// has a deadline; a server that does not answer gives a time-out error.
//
// Capture timestamps are the backend's own: a frame counter per stream anchored to the monotonic clock
// that `performance_counter` reads, slewed slowly towards the arrival times, so the microphone and the
// speakers' loopback share one clock.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "qm-win/audio_layer.hpp"

namespace qm_win::pulse {

// The error of a server that did not answer in time: HRESULT_FROM_WIN32(ERROR_TIMEOUT).
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
// No connection to the sound server.
inline constexpr layer::HResult AUDCLNT_E_SERVICE_NOT_RUNNING = layer::hresult(0x88890010);

struct PulseOptions {
  // The client name the server shows.
  const char* application_name = "Quellmark";
  // The longest wait for any answer of the server.
  std::chrono::milliseconds deadline{2000};
  // Where the connections' client settings are written (qm-win/pulse_client_config.hpp): the user's settings
  // without shared memory. Empty: libpulse's own settings, shared memory and all.
  std::filesystem::path client_config;
};

// Frames of a render stream to hand the server at once, of `waiting` in the ring, as far as the server takes
// them (`writable`), while it holds `held`. Resampled audio (`piece` > 0: the frames of 10 ms) goes in whole
// pieces only as long as the server then still holds a piece; below that all of it goes, so that nothing
// held back lets the server run dry. The rest waits for the server's next request, which comes once it has
// played 5 ms more: `held` is as of its last one, fresher than any view of the render thread's.
// (The daemon's timed devices, the cable's null sink among them, count what they play piece by piece in
// whole microseconds, rounding down: fed the ragged lengths a resampler leaves at each wake, the cable
// played 60-460 parts per million fast, and the delay it had been steered to crept by 5-10 ms a minute.)
// `piece` 0: audio that is not resampled goes as it comes, in the pieces it came in.
std::size_t hand_over_frames(std::size_t writable, std::size_t waiting, std::size_t held, std::size_t piece);

// A backend connected to the server named by the environment (PULSE_SERVER) or the default one. The
// connection is made on first use and made again after it was lost.
std::shared_ptr<layer::Backend> make_pulse_backend(PulseOptions options = {});

}  // namespace qm_win::pulse
