/*
 * Checks, before an update, that the running program sits at "<prefix>/lib/quellmark/<name>" and
 * that this user can change each folder the installer will touch. `check_install_prefix` checks
 * the path's shape, then passes each folder to `changeable_folder`, and returns the first failure
 * with the system's reason.
 */
#include "qm-app/services/updates/install_prefix.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qm-core/os_error.hpp"

namespace qm_app {

namespace {

// A folder in which this user may create, rename and remove entries.
qm_core::Status changeable_folder(const std::filesystem::path& folder) {
  int error = 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  } else if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = errno;  // EACCES, or EROFS for a read-only mount
  }
  if (error == 0) return {};
  return qm_core::fail(
      fmt::format("the folder {} cannot be changed: {}", folder.string(), qm_core::io_error_text(error)));
}

}  // namespace

qm_core::Status check_install_prefix(const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  const auto lib = folder.parent_path();
  if (!program.is_absolute() || folder.filename() != "quellmark" || lib.filename() != "lib") {
    return qm_core::fail(fmt::format("{} is not in an installation's lib/quellmark folder", program.string()));
  }
  const auto prefix = lib.parent_path();
  for (const auto& needed : {folder, lib, prefix}) {
    if (auto ok = changeable_folder(needed); !ok) return ok;
  }
  for (const auto& optional : {prefix / "bin", prefix / "share" / "applications"}) {
    struct stat st {};
    // lstat counts a link that points nowhere as present, so it then fails in `changeable_folder`
    // with ENOENT; only a truly absent folder is skipped.
    if (::lstat(optional.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (auto ok = changeable_folder(optional); !ok) return ok;
  }
  return {};
}

}  // namespace qm_app
