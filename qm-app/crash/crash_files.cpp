/*
 * Lists, ages, prunes and marks as seen the crash files in the data folder's "crashes" folder.
 * Times are `FileTime` ticks of 100 ns counted from `unix_epoch_file_time`, built from `lstat`,
 * `stat` and the realtime clock, so they compare with each other. Listings are sorted newest
 * first. "Recent" means newer than seven days, and pruning first removes unfinished ".tmp" dumps
 * whose writing process is gone, then keeps the newest `keep` files. "Seen" is an empty marker
 * file whose modification time is compared with the newest crash file.
 */
#include "qm-app/crash/crash_files.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qm-app/platform/data_dir.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-core/file_write.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;

constexpr FileTime unix_epoch_file_time = 116444736000000000;
// 604800 s is 7 × 86400 s, times 10^7 ticks of 100 ns per second.
constexpr FileTime seven_days = 604800LL * 10000000LL;

bool starts_ends(std::string_view name, std::string_view head, std::string_view tail) {
  return name.starts_with(head) && name.ends_with(tail);
}

FileTime from_timespec(const struct timespec& t) {
  // For example, 1 s and 250 ns give the epoch value plus 10000002. Anything below 100 ns is
  // truncated.
  return unix_epoch_file_time + static_cast<FileTime>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

// The entry's own last-write time (a link's, not its target's).
std::optional<FileTime> write_time_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return from_timespec(st.st_mtim);
}

}  // namespace

fs::path crashes_dir() { return data_dir() / "crashes"; }

FileTime file_time_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return from_timespec(now);
}

bool is_crash_file_name(std::string_view name) {
  // ".dmp.tmp" does not end in ".dmp", so unfinished dumps are never listed as crash files.
  return starts_ends(name, "panic-", ".txt") || starts_ends(name, "crash-", ".dmp") ||
         (name.size() >= 14 && starts_ends(name, "Quellmark.exe.", ".dmp"));
}

std::optional<CrashFile> is_crash_file(const fs::directory_entry& entry) {
  if (!is_crash_file_name(entry.path().filename().native())) return std::nullopt;
  auto time = write_time_of(entry.path());
  // An entry that cannot be stat'ed, such as one removed after listing, is skipped.
  if (!time) return std::nullopt;
  return CrashFile{entry.path(), *time};
}

std::vector<CrashFile> list_crash_dumps_in(const fs::path& crashes) {
  std::vector<CrashFile> files;
  std::error_code ec;
  fs::directory_iterator it(crashes, ec), end;
  // An error opening or walking the folder ends the scan with what was found so far. A missing
  // folder gives an empty list.
  for (; !ec && it != end; it.increment(ec)) {
    if (auto file = is_crash_file(*it)) files.push_back(std::move(*file));
  }
  // Newest first. Stable, so files with equal times keep directory order.
  std::stable_sort(files.begin(), files.end(),
                   [](const CrashFile& a, const CrashFile& b) { return a.write_time > b.write_time; });
  return files;
}

std::vector<CrashFile> list_crash_dumps() { return list_crash_dumps_in(crashes_dir()); }

std::vector<fs::path> recent_crash_dumps_in(const fs::path& crashes, FileTime now) {
  std::vector<fs::path> recent;
  for (auto& file : list_crash_dumps_in(crashes))
    if (file.write_time > now - seven_days) recent.push_back(std::move(file.path));
  return recent;
}

std::vector<fs::path> recent_crash_dumps() { return recent_crash_dumps_in(crashes_dir(), file_time_now()); }

namespace {

// The process id in a dump's name "crash-{start}-{pid}…", or 0.
pid_t dump_writer_pid(std::string_view name) {
  // "crash-12-345.dmp.tmp" leaves "345.dmp.tmp" after the first dash, so it parses to 345. A
  // "-panic" name parses the same way.
  if (!name.starts_with("crash-")) return 0;
  name.remove_prefix(6);
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return 0;
  name.remove_prefix(dash + 1);
  long pid = 0;
  std::size_t digits = 0;
  // Stops taking digits once the value reaches 1000000000, so `long` cannot overflow.
  for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && pid < 1000000000; ++digits)
    pid = pid * 10 + (name[digits] - '0');
  return digits > 0 ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 only tests that the process exists. `EPERM` means it exists but belongs to another
// user. A pid of 0 counts as dead.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

void remove_unfinished_dumps(const fs::path& crashes) {
  std::error_code ec;
  fs::directory_iterator it(crashes, ec), end;
  std::vector<fs::path> left_over;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // A temporary whose writer is still running, including this process, is left alone.
    if (starts_ends(name, "crash-", ".dmp.tmp") && !process_alive(dump_writer_pid(name))) left_over.push_back(it->path());
  }
  // Removal comes after the walk, so the iterator never runs over a folder being changed.
  for (const auto& path : left_over) ::unlink(path.c_str());
}

void prune_crash_dumps(const fs::path& crashes, std::size_t keep) {
  remove_unfinished_dumps(crashes);
  const auto files = list_crash_dumps_in(crashes);
  // With `keep` of 0 every listed crash file goes. Only names matching the crash patterns are
  // counted.
  for (std::size_t i = keep; i < files.size(); ++i) {
    // unlink removes a link itself and refuses a folder.
    ::unlink(files[i].path.c_str());
  }
}

void mark_crashes_seen_in(const fs::path& crashes) {
  (void)create_private_folders(crashes);
  // A new empty file takes the name, so its last-write time is now (a link named "seen" is replaced, not
  // followed).
  (void)replace_file(crashes / "seen", "");
}

void mark_crashes_seen() { mark_crashes_seen_in(crashes_dir()); }

bool has_unseen_crash_in(const fs::path& crashes) {
  const auto files = list_crash_dumps_in(crashes);
  // Without crash files nothing is unseen. Without a marker, any crash file is unseen.
  if (files.empty()) return false;
  struct stat st {};
  if (::stat((crashes / "seen").c_str(), &st) != 0) return true;
  // Only the newest file matters, since the list is sorted newest first.
  return files.front().write_time > from_timespec(st.st_mtim);
}

bool has_unseen_crash() { return has_unseen_crash_in(crashes_dir()); }

}  // namespace qm_app
