#pragma once
// The user's settings: the record, its strict reader, its pretty JSON text and "settings.json".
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

// The pretty JSON text (two-space indent, no final line feed).
std::string write_settings_json(const Settings& settings);
// The members in key order, into a writer (compact command results use this).
void write_settings(json::Writer& out, const Settings& settings);

// Replaces the settings file as a whole, creating its folders; failures are ignored.
void save_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace qm_app
