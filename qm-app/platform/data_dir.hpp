#pragma once
// Where the application keeps its files.
//
// The data folder (logs, crash files, feedback reports) is `QUELLMARK_DATA_DIR` when it is set and not
// empty, used as given; otherwise the local application-data folder joined with "Quellmark"; otherwise
// the temporary folder joined with "Quellmark". The local application-data folder is `LOCALAPPDATA`
// when it is present (even empty), else $XDG_DATA_HOME, else ~/.local/share.
//
// The settings file and the markers live in the roaming application-data folder instead:
// $XDG_CONFIG_HOME (else ~/.config) joined with "com.oskerd.Quellmark". `QUELLMARK_DATA_DIR` does not
// move it.
//
// Everything here only computes paths, afresh from the environment on every call; nothing is created.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm_app {

// Reads one environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_env();

inline constexpr std::string_view app_identifier = "com.oskerd.Quellmark";

std::filesystem::path data_dir(const EnvLookup& env);
std::filesystem::path data_dir();

// The roaming application-data folder, absent when neither $XDG_CONFIG_HOME nor $HOME gives one.
std::optional<std::filesystem::path> app_config_dir(const EnvLookup& env);
std::optional<std::filesystem::path> app_config_dir();

// "settings.json" in the roaming application-data folder.
std::optional<std::filesystem::path> settings_path(const EnvLookup& env);

// The folder of the per-user configuration ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> config_home(const EnvLookup& env);

// The folder of the per-user caches ($XDG_CACHE_HOME, else ~/.cache).
std::optional<std::filesystem::path> cache_home(const EnvLookup& env);

// "quellmark.log" for index 0, "quellmark.{n}.log" otherwise, in `logs`.
std::filesystem::path log_path_in(const std::filesystem::path& logs, std::uint32_t index);
// The same in the data folder's "logs".
std::filesystem::path log_path(std::uint32_t index);

}  // namespace qm_app
