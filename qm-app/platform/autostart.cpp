/*
 * Builds and maintains two Desktop Entry files: the per-user autostart entry and the installed
 * menu entry. exec_value turns a program path into an escaped Exec value. run_value_data adds the
 * background flag to it for autostart, while update_menu_entry uses it bare to rewrite only the
 * Exec line of an existing menu entry. set_run_value writes the whole autostart file through
 * replace_file or unlinks it. The update_launch_at_login overloads drive both from the running
 * executable, returning early for copies that is_installed rejects and logging failures as
 * warnings instead of returning them.
 */
#include "qm-app/platform/autostart.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

#include "qm-core/file_write.hpp"
#include "qm-core/os_error.hpp"
#include "qm-app/platform/system_info.hpp"
#include "qm-core/utf8.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

constexpr std::string_view no_config_folder = "The configuration folder is unknown (neither XDG_CONFIG_HOME nor HOME is set).";

// The Exec value that runs `program` followed by `arguments` (already in Exec form).
qm_core::Result<std::string> exec_value(const std::filesystem::path& program, std::string_view arguments) {
  std::string_view path = program.native();
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; '%' is doubled everywhere in Exec.
  std::string argument = "\"";
  // The loop advances by each decoded length, so multibyte characters are copied whole. `c` is
  // only their first byte, which is 0x80 or above and never matches the ASCII specials. Tab, line
  // feed and carriage return pass here and are escaped in the second pass.
  for (std::size_t i = 0; i < path.size();) {
    auto ch = qm_core::decode_utf8(path, i);
    if (!ch) return qm_core::fail("The program path is not valid UTF-8.");
    char c = path[i];
    if (ch->code_point < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return qm_core::fail("The program path holds a control character.");
    if (ch->code_point == 0x7F) return qm_core::fail("The program path holds a control character.");
    // Worked case: /opt/a$b becomes "/opt/a\$b" here, and the second pass doubles that backslash
    // into "/opt/a\\$b". A path part 50% becomes 50%%.
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    if (c == '%') argument += '%';
    argument.append(path.substr(i, ch->length));
    i += ch->length;
  }
  argument += '"';
  argument += arguments;
  // The value itself is a string: backslashes and white-space controls take the string escapes.
  std::string value;
  // The second pass covers the whole argument, including the appended `arguments`, so those must
  // already be in Exec form.
  for (char c : argument) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

// Absent when config_home finds neither an absolute XDG_CONFIG_HOME nor an absolute HOME.
std::optional<std::filesystem::path> autostart_entry_path(const EnvLookup& env) {
  if (auto c = config_home(env)) return *c / "autostart" / "Quellmark.desktop";
  return std::nullopt;
}

qm_core::Result<std::string> run_value_data(const std::filesystem::path& program) {
  return exec_value(program, " --background");
}

// Three parents up from the program: /usr/lib/quellmark/quellmark gives /usr, then
// /usr/share/applications/quellmark.desktop.
std::filesystem::path menu_entry_path(const std::filesystem::path& program) {
  return program.parent_path().parent_path().parent_path() / "share" / "applications" / "quellmark.desktop";
}

qm_core::Status update_menu_entry(const std::filesystem::path& program, const std::filesystem::path& entry) {
  std::error_code ec;
  // symlink_status does not follow links, so a missing entry, a link or any non-regular file
  // returns success untouched. A failed status lands here too.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry, ec))) return {};
  std::ifstream in(entry, std::ios::binary);
  if (!in) return qm_core::fail(qm_core::io_error_text(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only a file that starts with this header and has this exact Name line is edited; any other
  // file is treated as not ours.
  if (!text.starts_with("[Desktop Entry]\n") || text.find("\nName=Quellmark\n") == std::string::npos) return {};
  const auto exec = text.find("\nExec=");
  if (exec == std::string::npos) return {};
  // 6 is the length of "\nExec=", so value_start points just past the '='.
  const auto value_start = exec + 6;
  const auto value_end = text.find('\n', value_start);
  // With no arguments the menu entry starts the program normally, without --background.
  auto value = exec_value(program, "");
  if (!value) return qm_core::fail(value.error());
  // When the value already matches, nothing is written.
  if (text.compare(value_start, value_end - value_start, *value) == 0) return {};
  // An Exec line that is the last line with no line feed is replaced to the end of the text.
  text.replace(value_start, value_end == std::string::npos ? std::string::npos : value_end - value_start, *value);
  return replace_file(entry, text);
}

qm_core::Status set_run_value(const std::filesystem::path& entry, const std::optional<std::string>& data) {
  if (!data) {
    // ENOENT counts as success: an entry that is already gone is what deletion wants.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return qm_core::fail(qm_core::io_error_text(errno));
    return {};
  }
  // Values from run_value_data never hold raw control bytes. This check refuses other callers'
  // values, where a raw line feed would end the Exec line.
  for (char c : *data)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return qm_core::fail("The start command holds a control character.");
  std::error_code ec;
  // Creates the autostart folder and any missing parents; folders that already exist are not an
  // error.
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return qm_core::fail(qm_core::io_error_text(ec.value()));
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quellmark\n"
      "Exec=" + *data + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return replace_file(entry, text);
}

qm_core::Status set_run_value(const std::optional<std::string>& data) {
  auto entry = autostart_entry_path(process_env());
  if (!entry) return qm_core::fail(std::string(no_config_folder));
  return set_run_value(*entry, data);
}

void update_launch_at_login(bool enabled, const qm_core::Result<std::filesystem::path>& exe,
                            const std::optional<std::filesystem::path>& entry) {
  if (!is_installed(exe)) return;
  // Gathers every failure into one Status so it is logged once below.
  auto apply = [&]() -> qm_core::Status {
    if (!entry) return qm_core::fail(std::string(no_config_folder));
    if (!enabled) return set_run_value(*entry, std::nullopt);
    auto data = run_value_data(*exe);
    if (!data) return qm_core::fail(data.error());
    return set_run_value(*entry, *data);
  };
  if (auto done = apply(); !done) qm_core::log::warn("Quellmark::system", "Couldn't update start with Windows: {}", done.error());
}

void update_launch_at_login(bool enabled) {
  const auto exe = current_exe();
  update_launch_at_login(enabled, exe, autostart_entry_path(process_env()));
  // Runs whether launching at login was enabled or disabled.
  update_menu_entry(exe);
}

void update_menu_entry(const qm_core::Result<std::filesystem::path>& exe) {
  if (!is_installed(exe)) return;
  const auto folder = exe->parent_path();
  // Acts only for a program in …/lib/quellmark/, the layout that menu_entry_path relies on.
  if (folder.filename() != "quellmark" || folder.parent_path().filename() != "lib") return;
  if (auto done = update_menu_entry(*exe, menu_entry_path(*exe)); !done)
    qm_core::log::warn("Quellmark::system", "Couldn't update the menu entry: {}", done.error());
}

}  // namespace qm_app
