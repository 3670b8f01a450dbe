/*
 * Counts a folder as installed when the uninstaller entry exists in it; an empty path is never
 * installed.
 */
#include "qm-core/installed_copy.hpp"

#include <system_error>

namespace qm_core {

bool is_installed_folder(const std::filesystem::path& program_folder) {
  if (program_folder.empty()) return false;
  std::error_code ec;
  // A failed check fills `ec` and returns false, so it counts as not installed instead of
  // throwing.
  return std::filesystem::exists(program_folder / uninstaller_name, ec);
}

}  // namespace qm_core
