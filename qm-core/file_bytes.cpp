/*
 * Reads a whole regular file into memory with POSIX calls. It refuses non-regular files and
 * anything larger than max_bytes, and with FileLinks::Refuse it refuses a symbolic link as the
 * last path component.
 */
#include "qm-core/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm_core {

std::expected<std::vector<std::byte>, FileReadError> read_file_bytes(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes, FileLinks links) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == FileLinks::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected(FileReadError{std::strerror(errno)});
  std::vector<std::byte> bytes;
  struct stat st{};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    // An fstat failure keeps its own errno. A directory reports EISDIR, and any other non-regular
    // file reports EINVAL.
    const int error = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(FileReadError{std::strerror(error)});
  }
  // A size of zero skips both the limit check and the reservation; the check inside the loop then
  // enforces the limit.
  if (st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
      ::close(fd);
      // Too large is reported with the flag set and no text, before any byte is read.
      return std::unexpected(FileReadError{{}, true});
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::byte buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which can change it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(FileReadError{std::strerror(error)});
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > max_bytes) {  // grew while being read
      ::close(fd);
      return std::unexpected(FileReadError{{}, true});
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace qm_core
