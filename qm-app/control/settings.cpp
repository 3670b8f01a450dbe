#include "qm-app/control/settings.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "qm-core/file_write.hpp"
#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {

constexpr std::array<std::string_view, 7> keys = {"enabled",   "input",    "appsOutput",   "quality",
                                                   "echo",      "testAudio", "launchAtLogin"};

qm_core::Status type_error(const json::Value& v, std::string_view expected) {
  return qm_core::fail(fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

qm_core::Status read_bool(const json::Value& v, bool& out) {
  if (auto b = v.as_bool()) {
    out = *b;
    return {};
  }
  return type_error(v, "a boolean");
}

qm_core::Status read_optional_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (auto s = v.as_string()) {
    out = *s;
    return {};
  }
  return type_error(v, "a string");
}

qm_core::Status read_text(const json::Value& v, std::string& out) {
  if (auto s = v.as_string()) {
    out = *s;
    return {};
  }
  return type_error(v, "a string");
}

// The field at `index` in key order.
qm_core::Status read_field(std::size_t index, const json::Value& v, Settings& s) {
  switch (index) {
    case 0: return read_bool(v, s.enabled);
    case 1: return read_optional_text(v, s.input);
    case 2: return read_optional_text(v, s.appsOutput);
    case 3: return read_text(v, s.quality);
    case 4: return read_bool(v, s.echo);
    case 5: return read_bool(v, s.testAudio);
    default: return read_bool(v, s.launchAtLogin);
  }
}

}  // namespace

qm_core::Result<Settings> read_settings(const json::Value& value) {
  Settings s;
  if (auto object = value.as_object()) {
    auto read = json::read_record_members(*object, keys, [&s](std::size_t i, const json::Value& v) {
      return read_field(i, v, s);
    });
    if (!read) return qm_core::fail(read.error());
    return s;
  }
  if (auto array = value.as_array()) {
    if (array->size() > keys.size())
      return qm_core::fail(fmt::format("invalid length {}, expected struct Settings with 7 elements", array->size()));
    for (std::size_t i = 0; i < array->size(); ++i)
      if (auto ok = read_field(i, (*array)[i], s); !ok) return qm_core::fail(ok.error());
    return s;
  }
  return qm_core::fail(fmt::format("invalid type: {}, expected struct Settings", json::describe(value)));
}

qm_core::Result<Settings> parse_settings(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return qm_core::fail(value.error());
  return read_settings(*value);
}

Settings settings_after_start(Settings settings) {
  settings.testAudio = false;
  if (settings.quality == "off") {
    settings.quality = "standard";
    settings.enabled = false;
  }
  return settings;
}

Settings load_settings(const std::optional<std::filesystem::path>& path) {
  Settings loaded;
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    if (in && (text << in.rdbuf()) && !in.bad()) {
      std::string content = std::move(text).str();
      if (qm_core::is_valid_utf8(content))
        if (auto s = parse_settings(content)) loaded = std::move(*s);
    }
  }
  return settings_after_start(std::move(loaded));
}

void write_settings(json::Writer& out, const Settings& s) {
  out.begin_object();
  out.key(keys[0]).boolean(s.enabled);
  out.key(keys[1]).string(s.input);
  out.key(keys[2]).string(s.appsOutput);
  out.key(keys[3]).string(s.quality);
  out.key(keys[4]).boolean(s.echo);
  out.key(keys[5]).boolean(s.testAudio);
  out.key(keys[6]).boolean(s.launchAtLogin);
  out.end_object();
}

std::string write_settings_json(const Settings& settings) {
  json::Writer out(json::Writer::Style::Pretty);
  write_settings(out, settings);
  return out.take();
}

void save_settings(const std::filesystem::path& path, const Settings& settings) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  (void)replace_file(path, write_settings_json(settings));
}

}  // namespace qm_app
