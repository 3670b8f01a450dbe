#pragma once
// An installed copy of the program: one whose folder holds its uninstaller, as `make install` and the
// installer package leave it. Such a copy finds every file it needs in its own folder; only a copy that is
// not installed (a developer's build tree) falls back to the source tree and the builder's caches.
#include <filesystem>
#include <string_view>

namespace qm_core {

// The uninstaller's file name, beside the program.
inline constexpr std::string_view uninstaller_name = "uninstall";

// Whether `program_folder` holds an entry named `uninstaller_name` (any kind whose metadata can be read).
bool is_installed_folder(const std::filesystem::path& program_folder);

}  // namespace qm_core
