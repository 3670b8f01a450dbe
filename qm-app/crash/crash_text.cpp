/*
 * Builds the crash text of one failure from separate pieces, then stores it. The pieces are a
 * thread name chosen from two candidates, a location-and-message description, a backtrace of the
 * calling thread, and a header line. format_crash_text joins them, and write_crash_text stores the
 * result under a name that never replaces an existing file. Each piece is produced on its own, so
 * a caller can build them in any order before formatting.
 */
#include "qm-app/crash/crash_text.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "qm-core/file_handle.hpp"

namespace qm_app {

std::string_view crash_thread_name(std::string_view own, std::string_view reported) {
  if (!own.empty()) return own;
  if (!reported.empty()) return reported;
  // A string literal, so the returned view outlives the call; the other two results view the
  // caller's strings.
  return "unnamed";
}

std::string failure_description(const qm_core::Failure& failure) {
  std::string text = fmt::format("panicked at {}:{}:{}", failure.location.file_name(), failure.location.line(),
                                 failure.location.column());
  if (!failure.message.empty()) fmt::format_to(std::back_inserter(text), ":\n{}", failure.message);
  return text;
}

std::string format_crash_text(std::string_view version, std::string_view time, std::string_view thread,
                              std::string_view description, std::string_view backtrace) {
  return fmt::format("Quellmark {} panicked at {}\nthread: {}\n{}\n\nbacktrace:\n{}\n", version, time, thread,
                     description, backtrace);
}

std::string capture_backtrace() {
  void* frames[128];
  // At most 128 frames, the innermost first; a deeper stack loses its outermost frames.
  const int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i != 0) text += '\n';
    // When symbol names cannot be produced (symbols is null), each line shows the raw frame
    // address instead.
    if (symbols)
      fmt::format_to(std::back_inserter(text), "{:>4}: {}", i, symbols[i]);
    else
      fmt::format_to(std::back_inserter(text), "{:>4}: {}", i, frames[i]);
  }
  // backtrace_symbols returns one malloc'd block holding all the strings, so a single free
  // releases them; freeing null does nothing.
  std::free(symbols);
  return text;
}

std::uint64_t now_unix_millis() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<std::filesystem::path> write_crash_text(const std::filesystem::path& crashes, std::uint64_t millis,
                                                      std::string_view text) {
  // Tries the plain name, then suffixes 1 to 999. For example, with panic-500.txt and
  // panic-500-1.txt taken, the text goes to panic-500-2.txt. It gives up after 1000 taken names.
  for (unsigned n = 0; n < 1000; ++n) {
    const auto path = crashes / (n == 0 ? fmt::format("panic-{}.txt", millis) : fmt::format("panic-{}-{}.txt", millis, n));
    // O_EXCL makes the check for a taken name and the creation one step, so two threads failing in
    // the same millisecond never write into one file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Only a taken name moves on to the next suffix; any other error, such as a missing folder
      // or no permission, ends the attempt.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    FileHandle file(fd);
    if (!file.write_all(text)) {
      // A partial text would count as a crash of its own.
      ::unlink(path.c_str());
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

}  // namespace qm_app
