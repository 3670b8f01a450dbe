#pragma once
// The user's settings: the record, its strict reader, its pretty JSON text and "settings.json".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qm-app/support/json.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

struct Settings {
  bool enabled = true;
  std::optional<std::string> input;       // null: follow the default microphone
  std::optional<std::string> appsOutput;  // null: the cable found automatically; "none": no output
  std::string quality = "standard";       // "low-power", "standard", "high"
  bool echo = true;
  bool testAudio = false;
  bool launchAtLogin = true;

  bool operator==(const Settings&) const = default;
};

// Reads a record from a JSON value: an object (unknown keys skipped, a known key twice or of the wrong
// type refused, missing keys at their defaults) or an array of at most seven values in key order.
qm_core::Result<Settings> read_settings(const json::Value& value);

// Parses the text as one JSON value and reads it.
qm_core::Result<Settings> parse_settings(std::string_view text);

// What a start makes of a loaded record: `testAudio` off, and a quality of exactly "off" becomes
// "standard" with `enabled` off.
Settings settings_after_start(Settings settings);

// The settings file at start: the defaults when the path is absent or the file is missing,
// unreadable, not UTF-8 or not a valid record; then the start corrections. Logs nothing.
Settings load_settings(const std::optional<std::filesystem::path>& path);

// How many set-aside copies of unusable settings files are kept, the newest ones.
inline constexpr std::size_t kept_damaged_settings = 3;

// Loading at start, for the program: a file that is there but cannot be used (unreadable, not UTF-8,
// not a valid record) gives the defaults as `load_settings` does, and is moved aside first, to
// "settings.json.invalid-<UTC time>" beside it, so that no later save writes over it.
struct SettingsLoad {
  Settings settings;
  // Why the file there could not be used; absent when it was used or there was none.
  std::optional<std::string> problem;
  // The name it was kept under; absent when there was nothing to keep or the move failed (then the
  // file is still in its place, and `keep_damaged_settings` must succeed before a save).
  std::optional<std::filesystem::path> kept_as;
};
SettingsLoad load_settings_keeping_damaged(const std::optional<std::filesystem::path>& path);

// Moves the file at `path` aside under a free "<name>.invalid-<UTC time>" name and deletes the older
// such copies beyond the newest `kept_damaged_settings`. The error is the I/O error text.
qm_core::Result<std::filesystem::path> keep_damaged_settings(const std::filesystem::path& path);

// The pretty JSON text (two-space indent, no final line feed).
std::string write_settings_json(const Settings& settings);
// The members in key order, into a writer (compact command results use this).
void write_settings(json::Writer& out, const Settings& settings);

// Replaces the settings file as a whole, creating its folders. The error says why it was not saved.
qm_core::Status save_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace qm_app
