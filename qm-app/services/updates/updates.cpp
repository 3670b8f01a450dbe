/*
 * Ties the updater to the program's shared update record: a periodic check stores the newest
 * release found, and the page's install command downloads, verifies and starts it, with any
 * failure shown as one user text. Checks and installations share `UpdateState`. `update_mutex`
 * guards the visible record (version, error, installing flag) and `pending_mutex` guards the
 * pending update, which is held as a shared pointer so that an installation keeps its own copy
 * while a later check replaces it. An installer that failed after the program closed reports back
 * through an environment variable, which `take_update_failure` reads and `note_update_failure`
 * records; `error_from_last_run` then keeps that error through later checks until the user tries
 * again.
 */
#include "qm-app/services/updates/updates.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "qm-app/control/shutdown.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-app/platform/system_info.hpp"
#include "qm-app/services/updates/install_prefix.hpp"
#include "qm-app/services/updates/update_settings.hpp"
#include "qm-app/support/version.hpp"
#include "qm-core/log.hpp"

namespace qm_app {

namespace {
constexpr std::string_view target = updates_log_target;
}

// Falls back to /tmp when the system's temporary folder cannot be determined; when `current_exe`
// gives nothing, `reopen_program` stays empty.
UpdaterConfig builtin_updater_config() {
  UpdaterConfig config;
  config.endpoint = std::string(update_endpoint);
  config.public_key = std::string(update_public_key);
  config.current_version = std::string(version_number);
  std::error_code ec;
  config.temp_root = std::filesystem::temp_directory_path(ec);
  if (ec) config.temp_root = "/tmp";
  if (auto exe = current_exe()) config.reopen_program = *exe;
  return config;
}

bool update_server_configured(const UpdaterConfig& config) {
  return !config.endpoint.empty() && !config.public_key.empty();
}

void check_and_store_update(UpdateState& state, const UpdaterConfig& config) {
  if (!update_server_configured(config)) {
    // Static and exchanged atomically, so the warning is logged once per process even though
    // checks repeat hourly.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) qm_core::log::warn(target, "Update check not started: {}", no_update_server_text);
    return;
  }
  // Empty hooks: a check never installs, so no exit or restart hook is needed.
  auto updater = Updater::build(config, {});
  if (!updater) {
    qm_core::log::warn(target, "Update check not started: {}", updater.error());
    return;
  }
  auto found = updater->check();
  // A failed check returns before taking any lock, so an update found earlier stays offered.
  if (!found) {
    qm_core::log::warn(target, "Update check failed: {}", found.error());
    return;
  }
  if (*found) {
    qm_core::log::info(target, "Update available: {}", (*found)->version);
  } else {
    qm_core::log::info(target, "No update available");
  }

  // `update_mutex` is taken before `pending_mutex` here, while `install_update` takes each alone
  // and releases it before taking the next, so the two are never waited on in opposite order.
  std::lock_guard update_lock(state.update_mutex);
  if (state.update.installing) return;  // a running installation is not disturbed
  // When no newer release was found the version is cleared, so an earlier offer disappears.
  state.update.version = *found ? std::optional<std::string>((*found)->version) : std::nullopt;
  // An error recorded by `note_update_failure` survives checks; any other error is cleared by a
  // successful check.
  if (!state.error_from_last_run) state.update.error.reset();
  std::lock_guard pending_lock(state.pending_mutex);
  // The found release moves into a new shared object; an installation that already copied the old
  // pointer keeps that object alive.
  state.pending_update = *found ? std::make_shared<PendingUpdate>(std::move(**found)) : nullptr;
}

CommandResult install_update(UpdateState& state, const UpdaterConfig& config, const UpdaterHooks& hooks) {
  std::shared_ptr<PendingUpdate> pending;
  {
    // Copies the pointer under the lock, so the update lives through the whole installation even
    // if a check replaces `pending_update` meanwhile.
    std::lock_guard lock(state.pending_mutex);
    pending = state.pending_update;
  }
  // No check has found a release, so there is nothing to install; the page gets the same text as
  // for any failure.
  if (!pending) return qm_core::fail(std::string(update_failed_text));
  {
    std::lock_guard lock(state.update_mutex);
    if (state.update.installing) return std::string(json_null);  // the running installation goes on alone
    // Set under the same lock as the test, so a second concurrent call returns null instead of
    // starting a parallel download.
    state.update.installing = true;
    state.update.error.reset();
    state.error_from_last_run = false;
  }
  qm_core::log::info(target, "Installing update {}", pending->version);

  // Nothing is fetched, and the program does not close, when the installer could not replace this copy.
  std::string shown(update_failed_text);
  // Each step returns its status at the first failure; `shown` stays the plain user text except
  // when the install location cannot be changed.
  auto installed = [&]() -> qm_core::Status {
    // The running program's path decides; its status goes on to the log with the reason, while the
    // page gets the longer text.
    if (auto changeable = check_install_prefix(config.reopen_program); !changeable) {
      shown = fmt::format("{} {}", update_failed_text, update_folder_locked_text);
      return changeable;
    }
    auto updater = Updater::build(config, hooks);
    if (!updater) return qm_core::fail(updater.error());
    auto package = updater->download(*pending);
    if (!package) return qm_core::fail(package.error());
    qm_core::log::info(target, "Update downloaded");
    if (auto verified = updater->verify(*pending, *package); !verified) {
      // `download` cleans up only its own failures, so a package that fails verification has its
      // folder removed here.
      remove_folder_quietly(package->folder);
      return verified;
    }
    // On failure `install` removes the package folder itself; on success it ends the process
    // through the exit hook.
    return updater->install(*package);
  }();
  if (installed) return std::string(json_null);  // only reached where ending the process returns (tests)

  qm_core::log::error(target, "Update failed: {}", installed.error());
  {
    std::lock_guard lock(state.update_mutex);
    // Clearing `installing` lets the user try again; `shown` goes only into the record, and the
    // command's result is always the plain text.
    state.update.installing = false;
    state.update.error = shown;
  }
  return qm_core::fail(std::string(update_failed_text));
}

std::optional<std::string> take_update_failure() {
  const std::string name(update_failed_variable);
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  std::string reason(value);
  ::unsetenv(name.c_str());
  // Without a line break find_first_of gives npos and substr keeps the whole value; for example
  // "disk full\r\nmore" becomes "disk full".
  reason = reason.substr(0, reason.find_first_of("\r\n"));
  if (reason.size() > 1000) reason.resize(1000);
  // An empty variable, or one that starts with a line break, still counts as a failed update and
  // gets a placeholder reason.
  if (reason.empty()) reason = "the installer gave no reason";
  return reason;
}

void note_update_failure(UpdateState& state, std::string_view reason) {
  qm_core::log::error(target, "Update failed: {}", reason);
  std::lock_guard lock(state.update_mutex);
  state.update.installing = false;
  state.update.error = std::string(update_failed_text);
  // Marks the error as coming from the last run, so `check_and_store_update` keeps it until
  // `install_update` clears the flag.
  state.error_from_last_run = true;
}

UpdaterHooks app_update_hooks(const AppHandle& app, std::function<void(const AppHandle&)> restart_controller) {
  UpdaterHooks hooks;
  hooks.before_exit = [app] { prepare_exit_for_update(app); };
  // Restarts the controller first, then removes the reopen marker; a missing marker or a failed
  // removal is ignored through the error_code.
  hooks.after_failed_start = [app, restart = std::move(restart_controller)] {
    if (restart) restart(app);
    auto state = app ? app->app_state() : nullptr;
    if (state && state->update_reopen_marker) {
      std::error_code ignored;
      std::filesystem::remove(*state->update_reopen_marker, ignored);
    }
  };
  // Asks the shell to end with `code`; without an app handle nothing happens.
  hooks.exit_process = [app](int code) {
    if (app) app->request_exit(code);
  };
  return hooks;
}

void check_for_update(const AppHandle& app) {
  // Without app state the shell has not stored it yet, and the check is skipped silently.
  auto state = app ? app->app_state() : nullptr;
  if (!state) return;
  auto update_state = state->update_state;  // a second reference, kept for the whole check
  check_and_store_update(*update_state, builtin_updater_config());
}

void register_update_commands(CommandDispatcher& dispatcher, std::function<void(const AppHandle&)> restart_controller,
                              std::function<UpdaterConfig()> config) {
  // Registered on the blocking pool because an installation downloads a package of up to the size
  // cap and waits on the network.
  dispatcher.add(
      "install_update",
      [restart = std::move(restart_controller), config = std::move(config)](const AppHandle& app,
                                                                           const json::Object&) -> CommandResult {
        auto state = app ? app->app_state() : nullptr;
        if (!state) return qm_core::fail(std::string(update_failed_text));  // the page only ever sees this text
        auto update_state = state->update_state;
        // `config()` is called for each command, so every installation gets a fresh configuration,
        // and the hooks are bound to the calling app.
        return install_update(*update_state, config(), app_update_hooks(app, restart));
      },
      CommandDispatcher::Pool::Blocking);
}

}  // namespace qm_app
