/*
 * Reads, corrects, saves and sets aside the user's settings file. Reading goes from file bytes
 * through a UTF-8 check and a JSON parse to the record, each field dispatched by its index in the
 * shared key table, which the writer also follows. Start-up loading turns every kind of failure
 * into the defaults; the keeping variant also moves an unusable file aside under a timestamped
 * name and prunes older copies.
 */
#include "qm-app/control/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qm-core/file_handle.hpp"
#include "qm-core/file_write.hpp"
#include "qm-core/os_error.hpp"
#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {

// The key order is the field order: read_field's case numbers, the array form's positions and
// write_settings' keys[i] all index this table, so a key is added here together with its matching
// case.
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

// An explicit null resets the value to absent; any other non-string value is refused.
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
    // The default branch takes index 6; the array path checks its length against the seven keys
    // before calling here.
    default: return read_bool(v, s.launchAtLogin);
  }
}

}  // namespace

qm_core::Result<Settings> read_settings(const json::Value& value) {
  Settings s;
  if (auto object = value.as_object()) {
    // read_field receives the member's index in keys, which picks the field to fill.
    auto read = json::read_record_members(*object, keys, [&s](std::size_t i, const json::Value& v) {
      return read_field(i, v, s);
    });
    if (!read) return qm_core::fail(read.error());
    return s;
  }
  if (auto array = value.as_array()) {
    // Example: a five-element array sets enabled, input, appsOutput, quality and echo and leaves
    // testAudio and launchAtLogin at their defaults; eight elements are refused.
    if (array->size() > keys.size())
      return qm_core::fail(fmt::format("invalid length {}, expected struct Settings with 7 elements", array->size()));
    // The first bad element ends the read with its error; the partly filled record is then
    // discarded.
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
  // Only the exact text "off" is rewritten; any other quality passes through unchanged.
  if (settings.quality == "off") {
    settings.quality = "standard";
    settings.enabled = false;
  }
  return settings;
}

namespace {

// Stands for a file that is there but is not a regular one (a FIFO, a device, a socket).
constexpr int not_a_regular_file = -1;

// The file's whole text, or the errno of the failure (ENOENT: there is no file), or `not_a_regular_file`.
// O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and hold the start with it.
std::variant<std::string, int> read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // A directory gets EISDIR so its message comes from io_error_text like other errno failures,
  // while other non-regular kinds get their own text.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return not_a_regular_file;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; a zero-length read is end of file and returns everything
    // gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Why the file cannot be used; absent when it loads (into `out`) or does not exist.
std::optional<std::string> read_settings_file(const std::filesystem::path& path, Settings& out) {
  auto read = read_whole_file(path);
  if (const int* error = std::get_if<int>(&read)) {
    // A missing file is not a problem: the caller keeps its defaults and nothing is set aside.
    if (*error == ENOENT) return std::nullopt;
    if (*error == not_a_regular_file) return std::string("it is not a regular file");
    return qm_core::io_error_text(*error);
  }
  const std::string& content = std::get<std::string>(read);
  // Checked before parsing so invalid bytes get their own message rather than a parser error.
  if (!qm_core::is_valid_utf8(content)) return std::string("it is not UTF-8 text");
  auto parsed = parse_settings(content);
  if (!parsed) return parsed.error();
  // out changes only on full success; on any failure the caller's record stays as it was.
  out = std::move(*parsed);
  return std::nullopt;
}

constexpr std::string_view invalid_infix = ".invalid-";

}  // namespace

Settings load_settings(const std::optional<std::filesystem::path>& path) {
  Settings loaded;
  // The reason is discarded; any failure leaves the defaults in loaded.
  if (path) (void)read_settings_file(*path, loaded);
  return settings_after_start(std::move(loaded));
}

qm_core::Result<std::filesystem::path> keep_damaged_settings(const std::filesystem::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  // The stamp is year, month, day, "T", hour, minute, second, "Z": sixteen characters, fixed
  // width, so text order is time order.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().string() + std::string(invalid_infix) + stamp;
  std::filesystem::path kept;
  // A name no other kept copy has (two in one second get a number).
  for (int n = 1;; ++n) {
    // Example: for settings.json the first candidate is settings.json.invalid-<stamp>, then
    // <stamp>-2, -3 and on; symlink_status makes even a dangling link count as taken.
    kept = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) break;
  }
  // On failure the file stays in place and no copies are pruned.
  if (::rename(path.c_str(), kept.c_str()) != 0) return qm_core::fail(qm_core::io_error_text(errno));

  // The older copies beyond the newest few go; the time in their names orders them.
  std::vector<std::filesystem::path> copies;
  std::error_code ec;
  const std::string prefix = path.filename().string() + std::string(invalid_infix);
  // An error opening the folder leaves the list empty, so nothing is pruned; the file just moved
  // is among the matches.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec))
    if (entry.path().filename().string().starts_with(prefix) && !entry.is_directory(ec)) copies.push_back(entry.path());
  // Newest first: by the time in the name, then by the number after it ("-2" and on; none is 1).
  auto order = [&prefix](const std::filesystem::path& p) {
    std::string rest = p.filename().string().substr(prefix.size());
    std::size_t dash = rest.find('-');
    // Example: "<stamp>-2" splits into the stamp and 2, a bare "<stamp>" ranks as 1, so in
    // newest-first order -3 and -2 come before the copy without a number.
    long number = dash == std::string::npos ? 1 : std::strtol(rest.c_str() + dash + 1, nullptr, 10);
    return std::pair(rest.substr(0, dash), number);
  };
  std::sort(copies.begin(), copies.end(), [&order](const auto& a, const auto& b) { return order(a) > order(b); });
  // Copies from index kept_damaged_settings (3) on are deleted, so the three newest stay, the one
  // just made counting among them; unlink failures are ignored.
  for (std::size_t i = kept_damaged_settings; i < copies.size(); ++i) ::unlink(copies[i].c_str());
  return kept;
}

SettingsLoad load_settings_keeping_damaged(const std::optional<std::filesystem::path>& path) {
  SettingsLoad load;
  Settings loaded;
  if (path) {
    load.problem = read_settings_file(*path, loaded);
    if (load.problem) {
      loaded = Settings{};
      // The move is tried only when the file was present but unusable; a failed move leaves
      // kept_as empty.
      if (auto kept = keep_damaged_settings(*path)) load.kept_as = *kept;
    }
  }
  // The start corrections apply both to a loaded record and to the defaults.
  load.settings = settings_after_start(std::move(loaded));
  return load;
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

qm_core::Status save_settings(const std::filesystem::path& path, const Settings& settings) {
  std::error_code ignored;
  // Folder creation errors are ignored; if the folder is still missing, replace_file fails and its
  // error is what the caller gets.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  return replace_file(path, write_settings_json(settings));
}

}  // namespace qm_app
