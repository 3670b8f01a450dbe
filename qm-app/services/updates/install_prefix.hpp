#pragma once
// Whether this user can replace the installation that holds the running program. The installer puts the new
// copy beside the old one in the prefix and switches the two by renames, then replaces the link in "bin" and
// the menu entry; a copy under a folder the user cannot change (a system-wide /usr) can only fail there, after
// the program has closed, so the program asks first.
#include <filesystem>

#include "qm-core/result.hpp"

namespace qm_app {

// `program` must be "<prefix>/lib/quellmark/<name>"; the program's folder, "<prefix>/lib" and the prefix must
// be folders this user can change, and so must "<prefix>/bin" and "<prefix>/share/applications" where they
// exist. The error names the first folder that is not and why ("... cannot be changed: Permission denied").
qm_core::Status check_install_prefix(const std::filesystem::path& program);

}  // namespace qm_app
