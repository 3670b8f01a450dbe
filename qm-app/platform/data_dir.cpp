/*
 * Computes the application's folders from an injected environment lookup, following the XDG
 * base-directory fallbacks. An XDG variable or HOME counts only as an absolute path; without one,
 * the fallback is a folder below HOME or a fixed one. process_env reads the real environment.
 * Overloads that take an EnvLookup compute the same paths from any set of variables, and the
 * others use process_env.
 */
#include "qm-app/platform/data_dir.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace qm_app {
namespace {

// A value that names an absolute folder; the base-directory rules ignore empty and relative ones.
std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  // An empty value or one not starting with '/' counts as unset, so HOME=relative gives nothing.
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> home_below(const EnvLookup& env, std::string_view sub) {
  if (auto home = absolute_var(env, "HOME")) return *home / sub;
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data(const EnvLookup& env) {
  // Unlike the XDG variables, LOCALAPPDATA is used as given. If it is empty, data_dir becomes the
  // relative path "Quellmark".
  if (auto v = env("LOCALAPPDATA")) return std::filesystem::path(*v);
  if (auto v = absolute_var(env, "XDG_DATA_HOME")) return v;
  return home_below(env, ".local/share");
}

std::filesystem::path temp_dir(const EnvLookup& env) {
  if (auto v = absolute_var(env, "TMPDIR")) return *v;
  return "/tmp";
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, hence the temporary string. The result is copied, so
    // later environment changes do not alter it.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::filesystem::path data_dir(const EnvLookup& env) {
  // An empty QUELLMARK_DATA_DIR is ignored and the fallbacks apply.
  if (auto v = env("QUELLMARK_DATA_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  if (auto local = local_app_data(env)) return *local / "Quellmark";
  return temp_dir(env) / "Quellmark";
}

std::filesystem::path data_dir() { return data_dir(process_env()); }

std::optional<std::filesystem::path> config_home(const EnvLookup& env) {
  if (auto v = absolute_var(env, "XDG_CONFIG_HOME")) return v;
  return home_below(env, ".config");
}

std::optional<std::filesystem::path> cache_home(const EnvLookup& env) {
  if (auto v = absolute_var(env, "XDG_CACHE_HOME")) return v;
  return home_below(env, ".cache");
}

std::optional<std::filesystem::path> app_config_dir(const EnvLookup& env) {
  if (auto c = config_home(env)) return *c / app_identifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> app_config_dir() { return app_config_dir(process_env()); }

std::optional<std::filesystem::path> settings_path(const EnvLookup& env) {
  if (auto c = app_config_dir(env)) return *c / "settings.json";
  return std::nullopt;
}

std::filesystem::path log_path_in(const std::filesystem::path& logs, std::uint32_t index) {
  if (index == 0) return logs / "quellmark.log";
  // Index 2 gives logs/quellmark.2.log.
  return logs / fmt::format("quellmark.{}.log", index);
}

std::filesystem::path log_path(std::uint32_t index) { return log_path_in(data_dir() / "logs", index); }

}  // namespace qm_app
