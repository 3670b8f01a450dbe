#pragma once
// The client settings the program's connections to a PulseAudio server read.
//
// A client that hands its audio over in shared memory leaves the daemon's device threads holding blocks of
// that memory. When the client leaves, the PulseAudio daemon (16.x) frees its view of that memory while a
// device thread may be releasing one of those blocks at the same moment, and the daemon dies of it (SIGSEGV
// in the cable's null sink thread, in a few of every hundred echo sessions a test ended). Every session that
// ends, every change of plan, would put the whole desktop's sound at that risk. The program's connections
// therefore send their audio through the socket, and the daemon copies it into its own memory: for one mono
// stream at 48 kHz, 192 KB a second. libpulse takes that choice only from its client settings file, so the
// program writes its own (the user's settings included, then "enable-shm = no") and names it in
// PULSE_CLIENTCONFIG before its first connection.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm_win::pulse {

// The variables libpulse looks at to find its client settings.
struct ClientConfigEnv {
  std::optional<std::string> client_config;    // PULSE_CLIENTCONFIG: the one file to read
  std::optional<std::string> config_path;      // PULSE_CONFIG_PATH: the user's folder instead of the usual one
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> home;             // HOME
};

// The system's client settings file.
inline constexpr const char* kSystemClientConfig = "/etc/pulse/client.conf";

// The files libpulse reads for its client settings, in its order: the file PULSE_CLIENTCONFIG names, else the
// user's client.conf if it exists, else the system's (`system_file`) if it exists; then the "*.conf" files of
// that file's ".d" folder, by name. Empty when there is none.
std::vector<std::filesystem::path> client_config_files(const ClientConfigEnv& env, const std::filesystem::path& system_file);

// The settings file that reads `includes` in order and then turns shared memory off; an error for a path the
// settings syntax cannot carry (a comment sign or a line break in it).
std::expected<std::string, std::string> client_config_text(std::span<const std::filesystem::path> includes);

// Writes the settings file at `file` (the user's settings, then no shared memory) and names it in
// PULSE_CLIENTCONFIG, for every connection made after. Call it before the first connection, while no other
// thread reads the environment. Where PULSE_CLIENTCONFIG already names `file` (a copy of the program started
// by an earlier one) the file stays as that copy wrote it.
std::expected<void, std::string> use_client_config_without_shared_memory(const std::filesystem::path& file);

}  // namespace qm_win::pulse
