#pragma once
// Where the model files are: beside the program, and for a copy that is not installed (a build tree) also
// in the development folders relative to the source tree the program was built from.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm_engine {

// The folder to read models from: the override when given, else the executable's folder when it holds
// "fastenhancer_b.onnx" or "dtln.bin", else the development models folder when it exists, else the
// executable's folder.
std::filesystem::path models_dir(const std::optional<std::filesystem::path>& override_dir = std::nullopt);

// The folder joined with the name when that is a regular file, else the development fallback; an installed
// copy has none and keeps the path in its own folder.
std::filesystem::path model_path(const std::filesystem::path& folder, std::string_view file_name);

// The same rules with the executable's folder and the development folder given, for tests.
// No development folder (an installed copy): no fallback outside the program's folder.
std::filesystem::path models_dir_in(const std::optional<std::filesystem::path>& override_dir,
                                    const std::filesystem::path& exe_dir,
                                    const std::optional<std::filesystem::path>& dev_dir);
std::filesystem::path model_path_in(const std::filesystem::path& folder, std::string_view file_name,
                                    const std::optional<std::filesystem::path>& dev_dir);

// The folder of the running executable (empty when unknown), and the development folder fixed at build
// time: none for an installed copy (its uninstaller beside it).
std::filesystem::path executable_dir();
std::optional<std::filesystem::path> development_dir();

// A path whose metadata can be read, following symbolic links, and that names a regular file: not a
// folder, and not a pipe or device that would block or never end when read as a model.
bool is_regular_file_no_link(const std::filesystem::path& path);

}  // namespace qm_engine
