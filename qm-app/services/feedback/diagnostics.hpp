#pragma once
// "diagnostics.txt": the machine, the settings and status, the audio devices, the tail of the log and
// the latest crash texts in one bounded plain text, with the user's home folder written "~".
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/platform/system_info.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

// The settings and status, rendered under the application state's locks by the feedback command.
struct FeedbackTexts {
  std::string settings;  // pretty settings JSON, empty when it could not be rendered
  std::string status;    // pretty status JSON, empty when it could not be rendered
};

// One audio device as the diagnostics list it.
struct DiagnosticsDevice {
  std::string name;
  bool isDefault = false;
  bool isSpeakers = false;
};

struct DiagnosticsDevices {
  std::vector<DiagnosticsDevice> microphones;
  std::vector<DiagnosticsDevice> outputs;
};

// Where the diagnostics come from; `live_diagnostics_sources` gives the running system's.
struct DiagnosticsSources {
  std::shared_ptr<const MachineStore> machine;
  std::filesystem::path hardware_root = "/";
  std::filesystem::path logs;                            // the folder of "quellmark.log"
  std::vector<std::filesystem::path> crash_files;        // recent crash files, newest first
  std::function<qm_core::Result<DiagnosticsDevices>()> list_devices;
  std::optional<std::string> profile;                    // the home folder to hide
};

// The running system's: its machine store, "/", the data folder's logs and recent crash files, and the
// home folder ($HOME) as the profile.
DiagnosticsSources live_diagnostics_sources();

inline constexpr std::size_t diagnostics_log_budget = 786432;
inline constexpr std::size_t diagnostics_crash_budget = 32768;
inline constexpr std::string_view cut_marker = "[...earlier lines cut]\n";
inline constexpr std::string_view profile_placeholder = "~";

// The end of a text file within `max` bytes: all of it when it fits; otherwise the cut marker and the
// last `max` bytes from the first whole line on (a tail without a line break stays whole). Malformed
// UTF-8 becomes U+FFFD. Absent when the file cannot be read.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t max);

// Every occurrence of the home folder replaced by "~": as written without a trailing slash and, when a
// link leads there, as the real folder behind it; each also with its backslashes doubled and with slashes in
// place of backslashes. A folder of three bytes or fewer hides nothing.
std::string redact_profile(std::string text, const std::optional<std::string>& profile);

// The devices section's text: the groups "Microphones" and "Outputs", or the listing's failure.
std::string device_text(const qm_core::Result<DiagnosticsDevices>& devices);

// The whole diagnostics text; never fails, a source that cannot be read shrinks its part.
std::string build_diagnostics(const FeedbackTexts& texts, const DiagnosticsSources& sources);

}  // namespace qm_app
