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
// them (`writable`), while it holds `held`: whole pieces (`piece`, the frames of 10 ms) only, as long as the
// server then still holds a piece; below that all of it goes, so that nothing held back lets the server run
// dry. The rest waits for the server's next request, which comes once it has played 5 ms more: `held` is as
// of its last one, fresher than any view of the render thread's. `piece` 0: everything goes as it comes.
// (The daemon's timed devices, the cable's null sink among them, play what a stream holds part by part: a
// part ends where a write ended, or where the device's turn ends, and the device counts each part in whole
// microseconds, rounding down; a turn cut short by a write's end is followed by one whose length the
// device's late wake-up sets. Writes of whole pieces end on a grid the device's turns settle on, one part a
// turn. Ragged writes (a first cushion of any length, a write the server took only part of, an engine's
// blocks, a resampler's output) leave the turns in two parts, and the cable played fast: 60-460 parts per
// million with resampled audio; on one clock 80-100, and the delay sank until the rate matching took it for
// a drift and resampled the call, or the cable ran dry.)
std::size_t hand_over_frames(std::size_t writable, std::size_t waiting, std::size_t held, std::size_t piece);

// A backend connected to the server named by the environment (PULSE_SERVER) or the default one. The
// connection is made on first use and made again after it was lost.
std::shared_ptr<layer::Backend> make_pulse_backend(PulseOptions options = {});

}  // namespace qm_win::pulse
