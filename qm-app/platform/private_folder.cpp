/*
 * Helpers for owner-only folders and files. They build unique folder names from the process id and
 * a clock value, and create a single folder with mode 0700. A recursive variant tightens the final
 * folder's mode. An exclusive file write syncs the file before reporting success, and a removal
 * ignores every error.
 */
#include "qm-app/platform/private_folder.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qm-core/os_error.hpp"

namespace qm_app {

std::filesystem::path private_folder_path(const std::filesystem::path& root, std::string_view prefix,
                                          std::uint64_t nanoseconds) {
  // The prefix "x", pid 1234 and 255 nanoseconds give root/x-1234-ff.
  return root / fmt::format("{}-{}-{:x}", prefix, ::getpid(), nanoseconds);
}

std::uint64_t nanoseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives 0.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

qm_core::Status create_private_folder(const std::filesystem::path& folder) {
  // Fails when the folder exists (EEXIST); the 0700 mode is further reduced by the umask.
  if (::mkdir(folder.c_str(), 0700) != 0) return qm_core::fail(qm_core::io_error_text(errno));
  return {};
}

qm_core::Status write_new_file(const std::filesystem::path& path, std::span<const std::byte> bytes, unsigned mode) {
  // O_EXCL with O_NOFOLLOW fails on any existing name, including a symbolic link, so no existing
  // file is written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return qm_core::fail(qm_core::io_error_text(errno));
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  // Repeats after partial writes and after EINTR until every byte is written.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return qm_core::fail(qm_core::io_error_text(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // fchmod applies `mode` exactly, which open's umask-reduced mode may not. fsync makes the
  // contents durable before success. On failure the partial file stays in place.
  if (::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    return qm_core::fail(qm_core::io_error_text(e));
  }
  if (::close(fd) != 0) return qm_core::fail(qm_core::io_error_text(errno));
  return {};
}

qm_core::Status create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  // Builds the path one component at a time, skipping the root and the empty trailing component.
  // Existing folders are accepted as they are; only new ones get 0700, reduced by the umask.
  for (const auto& part : folder) {
    built /= part;
    if (part == built.root_path() || part.empty()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return qm_core::fail(qm_core::io_error_text(errno));
  }
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a folder is refused with ENOTDIR.
  if (::lstat(folder.c_str(), &st) != 0) return qm_core::fail(qm_core::io_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return qm_core::fail(qm_core::io_error_text(ENOTDIR));
  // Only a folder owned by the effective user is changed to 0700. A folder owned by another user
  // keeps its mode and still succeeds.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return qm_core::fail(qm_core::io_error_text(errno));
  }
  return {};
}

void remove_folder_quietly(const std::filesystem::path& folder) {
  std::error_code ignored;
  // Every error is ignored, so a partly removed tree is left as it is.
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace qm_app
