#pragma once
// Replacing a small file as a whole: the text goes to a temporary file in the same folder, which then
// takes the file's name, so a reader (or the next start after a crash) sees the old or the new
// content, never a torn one.
#include <filesystem>
#include <string_view>

#include "qm-core/result.hpp"

namespace qm_app {

// Writes `text` as the new content of `path`; the folder must exist. The error is the I/O error text.
qm_core::Status replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qm_app
