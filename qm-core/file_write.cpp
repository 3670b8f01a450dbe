/*
 * Replaces a file's content by writing the text to a unique temporary file beside it (from
 * mkostemp), syncing that file, then renaming it over the target. Any failure after the temporary
 * file exists unlinks it and returns the I/O error text.
 */
#include "qm-core/file_write.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "qm-core/file_handle.hpp"
#include "qm-core/os_error.hpp"

namespace qm_app {

qm_core::Status replace_file(const std::filesystem::path& path, std::string_view text) {
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return qm_core::fail(qm_core::io_error_text(errno));
  FileHandle file(fd);
  int error = 0;
  // write_all leaves errno set on failure; EIO is used if errno is zero.
  if (!file.write_all(text)) error = errno ? errno : EIO;
  // The sync comes before the rename so the name never points at data that is not yet on disk.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return qm_core::fail(qm_core::io_error_text(error));
  }
  return {};
}

}  // namespace qm_app
