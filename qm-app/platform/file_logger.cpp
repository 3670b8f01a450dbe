#include "qm-app/platform/file_logger.hpp"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qm-app/platform/data_dir.hpp"
#include "qm-app/support/rfc3339.hpp"

namespace qm_app {

std::optional<OpenedLog> open_log_file_at(const std::filesystem::path& path) {
  // Only a regular file of its own name is appended to: a FIFO would hold every start (or every line), and a
  // link, hard or symbolic, would write into, and close, a file of another name. Any of these is moved aside,
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
    if (opened && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      (void)::fcntl(fd, F_SETFL, O_APPEND);
      (void)::fchmod(fd, 0600);  // a log of an earlier version may have been readable by others
      return OpenedLog{FileHandle(fd), static_cast<std::uint64_t>(st.st_size)};
    }
    if (fd >= 0) ::close(fd);
    // ENXIO: a FIFO that nobody reads; ELOOP: a symbolic link.
    const bool not_a_log = opened || errno == ENXIO || errno == ELOOP;
    if (!not_a_log || attempt > 0) return std::nullopt;
    std::filesystem::path aside = path;
    aside += ".aside";
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<OpenedLog> open_log_file() { return open_log_file_at(log_path(0)); }

std::string format_log_line(std::string_view time, qm_core::log::Level level, std::string_view target,
                            std::string_view message) {
  return fmt::format("{} {:<5} [{}] {}\n", time, qm_core::log::level_name(level), target, message);
}

bool log_level_passes(qm_core::log::Level level, std::string_view target) {
  using qm_core::log::Level;
  bool own = target.size() >= 3 && (target.starts_with("qm_") || target.starts_with("Quellmark"));
  return level <= (own ? Level::Debug : Level::Warn);
}

FileLogger::FileLogger(std::filesystem::path logs, std::optional<OpenedLog> file, std::uint64_t limit, bool to_stderr)
    : logs_(std::move(logs)), limit_(limit), to_stderr_(to_stderr) {
  if (file) {
    written_ = file->length;
    file_ = std::move(file->file);
  }
}

bool FileLogger::enabled(qm_core::log::Level level, std::string_view target) const {
  return log_level_passes(level, target);
}

void FileLogger::rotate() {
  file_.reset();
  std::error_code ignored;
  std::filesystem::rename(log_path_in(logs_, 1), log_path_in(logs_, 2), ignored);
  std::filesystem::rename(log_path_in(logs_, 0), log_path_in(logs_, 1), ignored);
}

void FileLogger::write(const qm_core::log::Record& record) {
  if (!log_level_passes(record.level, record.target)) return;
  std::string line = format_log_line(now_rfc3339(), record.level, record.target, record.message);
  if (to_stderr_) std::fwrite(line.data(), 1, line.size(), stderr);

  std::lock_guard lock(mutex_);
  if (file_ && written_ > limit_) rotate();
  if (!file_) {
    auto opened = open_log_file_at(log_path_in(logs_, 0));
    if (!opened) return;
    file_ = std::move(opened->file);
    written_ = opened->length;
  }
  if (file_->write_all(line)) written_ += line.size();
}

void FileLogger::flush() { std::lock_guard lock(mutex_); }

std::uint64_t FileLogger::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace qm_app
