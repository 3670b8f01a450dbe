#pragma once
// The one log file of the process, as the logging facade's sink.
//
// Lines read "{time} {level:<5} [{target}] {message}\n". The program's own targets (beginning with
// "qm_" or "Quellmark") pass from Debug up, every other target from Warn up. The live file
// "quellmark.log" is rotated, once it holds more than `limit` bytes, to "quellmark.1.log" and
// "quellmark.2.log"; logging never fails towards its callers and never logs about itself.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qm-core/file_handle.hpp"
#include "qm-core/log.hpp"

namespace qm_app {

inline constexpr std::uint64_t log_rotation_limit = 4194304;

// The live file and its length when it was opened.
struct OpenedLog {
  FileHandle file;
  std::uint64_t length = 0;
};

// Opens `path` for appending, creating it and keeping its contents; the folder is not created. Anything that
// is not a regular file with one name (a FIFO, a hard or symbolic link) is never written to: it is renamed to
// "<name>.aside" and a new file made in its place.
std::optional<OpenedLog> open_log_file_at(const std::filesystem::path& path);
// The live file of the data folder (`log_path(0)`).
std::optional<OpenedLog> open_log_file();

// One whole line with its line feed; the level name is padded to five characters ("WARN ").
std::string format_log_line(std::string_view time, qm_core::log::Level level, std::string_view target,
                            std::string_view message);

// Whether a record of this level and target is written.
bool log_level_passes(qm_core::log::Level level, std::string_view target);

class FileLogger final : public qm_core::log::Sink {
 public:
  // `logs` is the folder of the three files; `file` the live one as opened at start (none when the
  // opening failed; every record then tries again).
  FileLogger(std::filesystem::path logs, std::optional<OpenedLog> file, std::uint64_t limit = log_rotation_limit,
             bool to_stderr = false);

  bool enabled(qm_core::log::Level level, std::string_view target) const override;
  void write(const qm_core::log::Record& record) override;
  // Returns once no other thread is writing a line; lines are written unbuffered.
  void flush() override;

  // Bytes counted in the live file.
  std::uint64_t written() const;

 private:
  void rotate();

  const std::filesystem::path logs_;
  mutable std::mutex mutex_;
  std::optional<FileHandle> file_;
  std::uint64_t written_ = 0;
  const std::uint64_t limit_;
  const bool to_stderr_;
};

}  // namespace qm_app
