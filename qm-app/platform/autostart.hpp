#pragma once
// Start at login: a per-user autostart entry ($XDG_CONFIG_HOME/autostart/Quellmark.desktop) whose
// Exec line starts the program hidden in the tray ("--background"), kept in line with the
// `launchAtLogin` setting in an installed copy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qm-app/platform/data_dir.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

// $XDG_CONFIG_HOME/autostart/Quellmark.desktop (else under ~/.config); absent without either.
std::optional<std::filesystem::path> autostart_entry_path(const EnvLookup& env);

// The Exec value that runs `program` with "--background": the path as one quoted argument, escaped by
// the Desktop Entry rules so that no character of the path can end the argument, add a field code or
// start a new line. Refused for paths that cannot be written there (control characters other than
// tab, line feed and carriage return; malformed UTF-8).
qm_core::Result<std::string> run_value_data(const std::filesystem::path& program);

// Writes the entry with this Exec value, or deletes it when `data` is absent (a missing entry is
// already deleted). The error is the I/O error text.
qm_core::Status set_run_value(const std::filesystem::path& entry, const std::optional<std::string>& data);
qm_core::Status set_run_value(const std::optional<std::string>& data);

// In an installed copy only: writes the entry for the running program (enabled) or deletes it.
// A failure is logged at Warn ("Couldn't update start with Windows: {}") and goes no further. For the
// running program, the installation's menu entry is brought in line as well (update_menu_entry).
void update_launch_at_login(bool enabled, const qm_core::Result<std::filesystem::path>& exe,
                            const std::optional<std::filesystem::path>& entry);
void update_launch_at_login(bool enabled);

// The menu entry the installer writes for PREFIX/lib/quellmark/quellmark:
// PREFIX/share/applications/quellmark.desktop.
std::filesystem::path menu_entry_path(const std::filesystem::path& program);

// A copy that was moved keeps a menu entry naming its old place: its Exec line is rewritten to name
// `program` (the rest of the entry stays). A missing entry, a link, or a file that is not Quellmark's
// menu entry is left alone. The error is the I/O error text.
qm_core::Status update_menu_entry(const std::filesystem::path& program, const std::filesystem::path& entry);
// In an installed copy only, for `exe`'s own entry; a failure is logged at Warn ("Couldn't update the menu
// entry: {}").
void update_menu_entry(const qm_core::Result<std::filesystem::path>& exe);

}  // namespace qm_app
