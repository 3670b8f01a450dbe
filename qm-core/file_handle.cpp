/*
 * Owns one POSIX file descriptor, with -1 meaning none. A move hands the descriptor over and
 * leaves -1 behind, and the owner closes it on move assignment or destruction. write_all loops
 * until the whole text has been written.
 */
#include "qm-core/file_handle.hpp"

#include <cerrno>

#include <unistd.h>

namespace qm_app {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileHandle::write_all(std::string_view text) const {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that returns zero bytes makes no progress, so it is reported as EIO rather than
    // retried forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qm_app
