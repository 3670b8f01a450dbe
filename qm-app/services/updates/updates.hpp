#pragma once
// Update check and installation: what the program keeps between a check and an installation (the update
// record of `UpdateState`), the log lines and the one user text of a failed installation.
//
// The update-notice thread calls `check_for_update(app)` once at its start and then hourly; it blocks for
// the length of one check (at most the updater's check deadline) and never fails.
// The page's `install_update` command is registered by `register_update_commands`.
#include <optional>
#include <string>
#include <string_view>

#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/control/app_state.hpp"
#include "qm-app/services/updates/updater.hpp"

namespace qm_app {

inline constexpr std::string_view updates_log_target = "Quellmark::updates";

// The only text `install_update` gives the page, whatever failed.
inline constexpr std::string_view update_failed_text =
    "Couldn't update Quellmark. Check your connection and try again, or download it from oskerd.com.";

// Added to the user text, on the page only, when the installation's folders cannot be changed by this user.
inline constexpr std::string_view update_folder_locked_text =
    "This copy is in a folder you can't change, so it can't update itself.";

// The environment variable with which the installer reopens the old copy after an update failed once the
// program had closed: its value is the installer's reason, one line.
inline constexpr std::string_view update_failed_variable = "QM_UPDATE_FAILED";

// Takes the installer's reason out of the environment (so that no child inherits it): absent when this start
// does not follow a failed update. The reason is cut at its first line break and to 1000 bytes.
std::optional<std::string> take_update_failure();

// After a start that follows a failed update: logs "Update failed: {}" with the installer's reason and sets
// the record's error to the user text, kept through later checks until the user tries again.
void note_update_failure(UpdateState& state, std::string_view reason);

// The built-in configuration: the build's endpoint and public key, this release's version, the system's
// temporary folder and the running program.
UpdaterConfig builtin_updater_config();

// Whether the configuration names an update server and its key (a build without them has neither).
bool update_server_configured(const UpdaterConfig& config);

// The text of the one log line of a build without an update server.
inline constexpr std::string_view no_update_server_text = "this build has no update server";

// One check: builds the updater, fetches the manifest and, unless an installation runs, stores the result
// (version, no error, the pending update; or nothing known). Failures are logged and change nothing.
// Without an update server nothing is fetched; the first such call of the process logs it.
void check_and_store_update(UpdateState& state, const UpdaterConfig& config);

// The program's hooks around an installation: `prepare_exit_for_update` before the installer starts; when
// it then cannot start, `restart_controller` runs and the update-reopen marker is removed; the shell's exit
// with the installer running.
UpdaterHooks app_update_hooks(const AppHandle& app, std::function<void(const AppHandle&)> restart_controller);

// The update-notice thread's check: one `check_and_store_update` with the built-in configuration on the
// state the shell keeps (nothing happens before the state is stored). Blocks for one check; never fails.
//   run_update_notifier(app, check_for_update, sleep);
void check_for_update(const AppHandle& app);

// Registers `install_update` (on the pool for blocking work). `restart_controller` starts the controller
// again after the installer could not be started.
void register_update_commands(CommandDispatcher& dispatcher,
                              std::function<void(const AppHandle&)> restart_controller,
                              std::function<UpdaterConfig()> config = builtin_updater_config);

// Downloads, verifies and installs the pending update. "null" when there is nothing to wait for (the process
// ends after the installer has started; a second call during an installation leaves that one alone), else
// the user text.
CommandResult install_update(UpdateState& state, const UpdaterConfig& config, const UpdaterHooks& hooks);

}  // namespace qm_app
