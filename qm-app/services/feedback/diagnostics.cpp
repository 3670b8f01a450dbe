/*
 * Builds the plain-text diagnostics report: system facts, the settings and status texts, the
 * device lists, log tails and up to three crash texts, each under a "=== name ===" heading. Files
 * are read through read_tail, which opens only regular files, never follows links, keeps at most
 * `max` bytes starting at a line start, and puts cut_marker in front when it cuts. Before it is
 * returned, the whole report goes through redact_profile, which replaces each spelling of the
 * profile folder with profile_placeholder.
 */
#include "qm-app/services/feedback/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "qm-app/platform/data_dir.hpp"
#include "qm-app/services/feedback/hardware_lines.hpp"
#include "qm-app/support/rfc3339.hpp"
#include "qm-app/support/version.hpp"
#include "qm-core/log.hpp"
#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {

// Reads `count` bytes from `offset` (fewer when the file ends first); absent on a read failure.
std::optional<std::string> read_range(int fd, std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    // pread reads at an explicit offset without moving the file position.
    ssize_t n = ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file: the result is shorter than `count`.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Scans left to right without overlap into a new string: replacing "aa" in "aaa" finds one hit, at
// 0.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  // With no hit, `text` is left as it was and nothing is copied.
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

// Returns the whole file as lossy UTF-8 when it fits in `max`; otherwise the last `max` bytes,
// trimmed to begin after a newline and prefixed with cut_marker.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t max) {
  // Never through a link, and never waiting on a FIFO: only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Only the tail and the byte before it are read; a file that shrank meanwhile is read whole.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::string> bytes;
  bool window = length > max;
  if (window) {
    // One extra byte before the window shows whether the tail starts a line: with length 100 and
    // max 10, this reads bytes 89 to 99.
    bytes = read_range(fd, length - max - 1, max + 1);
    // A short read means the file shrank after fstat.
    if (bytes && bytes->size() != max + 1) window = false;
  }
  // Asks for one byte more than the larger of length and max, so a file that grew past `max` shows
  // up as a longer read.
  if (!window) bytes = read_range(fd, 0, static_cast<std::size_t>(std::max<std::uint64_t>(length, max) + 1));
  ::close(fd);
  if (!bytes) return std::nullopt;
  if (!window) {
    if (bytes->size() <= max) return qm_core::lossy_utf8(*bytes);
    // Keeps the last max + 1 bytes, so the same layout as the window read applies below.
    bytes->erase(0, bytes->size() - max - 1);
  }
  // (*bytes)[0] is the byte just before the tail.
  std::string_view tail = std::string_view(*bytes).substr(1);
  // When the byte before the tail isn't a newline, the tail starts mid-line and that partial line
  // is dropped; a tail with no newline is kept whole.
  if ((*bytes)[0] != '\n')
    if (auto newline = tail.find('\n'); newline != std::string_view::npos) tail.remove_prefix(newline + 1);
  return std::string(cut_marker) + qm_core::lossy_utf8(tail);
}

std::string redact_profile(std::string text, const std::optional<std::string>& profile) {
  // With no profile, or one that isn't valid UTF-8, the text is returned unchanged.
  if (!profile || !qm_core::is_valid_utf8(*profile)) return text;
  // The folder as written (a trailing slash is not part of it) and the real folder behind it when a link
  // leads there: logs and settings name either.
  std::vector<std::string> forms;
  // Strips trailing slashes or backslashes down to one character, then skips forms of 3 characters
  // or fewer and duplicates, so "/" or "C:\" never become patterns.
  auto add = [&forms](std::string form) {
    while (form.size() > 1 && (form.back() == '/' || form.back() == '\\')) form.pop_back();
    if (form.size() > 3 && std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
  };
  add(*profile);
  // realpath resolves links into a malloc'd buffer, which is why free is called.
  if (char* real = ::realpath(profile->c_str(), nullptr)) {
    if (qm_core::is_valid_utf8(real)) add(real);
    std::free(real);
  }
  // The longer first, so that a folder inside the other is hidden whole.
  std::ranges::sort(forms, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& form : forms) {
    replace_all(text, form, profile_placeholder);
    // Also hides the form with its backslashes doubled, as in escaped text, and with them turned
    // into slashes: `a\b` also covers `a\\b` and `a/b`.
    std::string doubled;
    std::string slashed;
    for (char c : form) {
      doubled += c;
      if (c == '\\') doubled += '\\';
      slashed += c == '\\' ? '/' : c;
    }
    replace_all(text, doubled, profile_placeholder);
    replace_all(text, slashed, profile_placeholder);
  }
  return text;
}

std::string device_text(const qm_core::Result<DiagnosticsDevices>& devices) {
  // A failed listing becomes a single parenthesised line in place of the groups.
  if (!devices) return fmt::format("(couldn't list devices: {})\n", devices.error());
  std::string out;
  auto group = [&out](std::string_view name, const std::vector<DiagnosticsDevice>& list) {
    out += fmt::format("{}:\n", name);
    for (const auto& d : list)
      out += fmt::format("  {}{}{}\n", d.name, d.isDefault ? " [default]" : "", d.isSpeakers ? " (speakers)" : "");
  };
  group("Microphones", devices->microphones);
  group("Outputs", devices->outputs);
  return out;
}

std::string build_diagnostics(const FeedbackTexts& texts, const DiagnosticsSources& sources) {
  std::string hardware;
  for (const auto& line : hardware_lines(sources.hardware_root)) {
    if (!hardware.empty()) hardware += '\n';
    hardware += line;
  }
  // sources.machine must be set; it is dereferenced without a check.
  const MachineStore& machine = *sources.machine;
  std::string out = fmt::format(
      "=== SYSTEM ===\nLinux: {}\nApp: {}\nArchitecture: {}\nCPU: {}\n{}\nReport time: {}\n\n",
      windows_version(machine), version_text, arch_text(machine), cpu_name(machine), hardware, now_rfc3339());
  out += fmt::format("=== SETTINGS ===\n{}\n\n", texts.settings);
  out += fmt::format("=== STATUS ===\n{}\n\n", texts.status);
  qm_core::Result<DiagnosticsDevices> devices =
      sources.list_devices ? sources.list_devices() : qm_core::fail(std::string("no device listing"));
  out += fmt::format("=== DEVICES ===\n{}\n", device_text(devices));

  // Flushes pending log records, so the tail read next includes them.
  qm_core::log::flush();
  std::string recent = read_tail(log_path_in(sources.logs, 0), diagnostics_log_budget).value_or("");
  // The budget left after the recent log; the previous log (index 1) is added, ahead of the recent
  // one, only when more than 65536 bytes remain.
  std::size_t remaining = recent.size() < diagnostics_log_budget ? diagnostics_log_budget - recent.size() : 0;
  if (remaining > 65536)
    if (auto previous = read_tail(log_path_in(sources.logs, 1), remaining))
      out += fmt::format("=== PREVIOUS LOG ===\n{}\n\n", *previous);
  out += fmt::format("=== RECENT LOG ===\n{}\n\n", recent);

  // Only the first three .txt paths are used, in the given order; other extensions don't use a
  // slot, but a .txt that can't be read does.
  int crash_texts = 0;
  for (const auto& path : sources.crash_files) {
    if (crash_texts == 3) break;
    if (path.extension() != ".txt") continue;
    ++crash_texts;
    if (auto text = read_tail(path, diagnostics_crash_budget))
      out += fmt::format("=== {} ===\n{}\n\n", qm_core::lossy_utf8(path.filename().native()), *text);
  }
  // Redaction covers everything, including the crash file names in the headings.
  return redact_profile(std::move(out), sources.profile);
}

}  // namespace qm_app
