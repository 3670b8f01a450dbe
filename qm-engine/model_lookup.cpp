/*
 * Chooses where models are read from. An override wins; next comes the executable's folder when it
 * holds either known model file; then the development models folder, reached from a folder fixed
 * at build time; and last the executable's folder again. A copy that qm_core counts as installed
 * has no development folder and so no fallback. The _in forms take both folders as arguments for
 * tests, and the plain forms fill them in from the running process.
 */
#include "qm-engine/model_lookup.hpp"

#include <system_error>

#include "qm-core/installed_copy.hpp"

namespace qm_engine {
namespace fs = std::filesystem;

namespace {

// Metadata is read through symbolic links; metadata that cannot be read (a dangling link included)
// counts as absence.
bool is_dir_no_link(const fs::path& path) {
  std::error_code ec;
  // fs::status follows links; a dangling link or unreadable path sets ec and yields false instead
  // of throwing.
  const auto status = fs::status(path, ec);
  return !ec && fs::is_directory(status);
}

}  // namespace

bool is_regular_file_no_link(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status);
}

fs::path executable_dir() {
  std::error_code ec;
  // When the /proc/self/exe link cannot be read, or its target has no parent, the result is the
  // empty path.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

std::optional<fs::path> development_dir() {
  if (qm_core::is_installed_folder(executable_dir())) return std::nullopt;
  return fs::path(QM_DEV_DIR);
}

fs::path models_dir_in(const std::optional<fs::path>& override_dir, const fs::path& exe_dir,
                       const std::optional<fs::path>& dev_dir) {
  if (override_dir) return *override_dir;
  if (is_regular_file_no_link(exe_dir / "fastenhancer_b.onnx")) return exe_dir;
  if (is_regular_file_no_link(exe_dir / "dtln.bin")) return exe_dir;
  if (dev_dir) {
    // Three levels up from the development folder, then into shared/models.
    const fs::path dev_models = *dev_dir / "../../../shared/models";
    if (is_dir_no_link(dev_models)) return dev_models;
  }
  return exe_dir;
}

fs::path model_path_in(const fs::path& folder, std::string_view file_name, const std::optional<fs::path>& dev_dir) {
  fs::path candidate = folder / file_name;
  // Keeps the folder's own path when it names a regular file or when there is no development
  // folder; otherwise it points two levels up into models, whether or not the file is there.
  if (is_regular_file_no_link(candidate) || !dev_dir) return candidate;
  return *dev_dir / "../../models" / file_name;
}

fs::path models_dir(const std::optional<fs::path>& override_dir) {
  return models_dir_in(override_dir, executable_dir(), development_dir());
}

fs::path model_path(const fs::path& folder, std::string_view file_name) {
  return model_path_in(folder, file_name, development_dir());
}

}  // namespace qm_engine
