/*
 * Implements the commands the page calls through the dispatcher, and the helpers behind them. A
 * state snapshot is taken under both locks and written as compact JSON. Devices come from the
 * qm_win endpoint lists, and app info comes from AppCommandSources hooks that fall back to the
 * built-in sources when unset. Folders and links are opened through xdg-open.
 * register_app_commands moves the sources into one shared const copy captured by the commands that
 * need it. The commands that touch state fetch it with require_state and fail with its error when
 * it is absent. Each command returns a JSON text string.
 */
#include "qm-app/commands/app_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "qm-app/control/shutdown.hpp"
#include "qm-app/crash/crash_files.hpp"
#include "qm-app/platform/autostart.hpp"
#include "qm-app/platform/data_dir.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-app/platform/system_info.hpp"
#include "qm-app/services/feedback/upload/feedback_upload.hpp"
#include "qm-app/support/version.hpp"
#include "qm-core/os_error.hpp"
#include "qm-core/thread.hpp"
#include "qm-win/endpoints.hpp"

// Passed to posix_spawnp so the opener inherits this process's environment.
extern char** environ;

namespace qm_app {

StateSnapshot state_snapshot(AppState& state) {
  StateSnapshot snapshot;
  // settings_mutex is taken before the status mutex, and both stay held until return. Code that
  // holds both at once must take them in this order, or two callers could each wait on the other.
  std::lock_guard settings(state.settings_mutex);
  snapshot.settings = state.settings;
  snapshot.settingsReset = state.settings_reset;
  snapshot.settingsSaveError = state.settings_save_error;
  std::lock_guard status(state.status->mutex);
  snapshot.status = state.status->status;
  // The update snapshot is read while both locks are still held.
  snapshot.update = update_info_snapshot(*state.update_state);
  return snapshot;
}

std::string state_snapshot_json(const StateSnapshot& snapshot) {
  json::Writer out(json::Writer::Style::Compact);
  out.begin_object();
  out.key("settings");
  write_settings(out, snapshot.settings);
  out.key("status");
  write_status(out, snapshot.status);
  out.key("update");
  write_update_status(out, snapshot.update);
  out.key("settingsReset").string(snapshot.settingsReset);
  out.key("settingsSaveError").string(snapshot.settingsSaveError);
  out.end_object();
  return out.take();
}

// isSpeakers comes from the endpoint's form factor kind and isCable from qm_win::is_cable; order
// and count follow the input.
std::vector<Device> map_device_list(const std::vector<qm_win::Endpoint>& endpoints) {
  std::vector<Device> devices;
  devices.reserve(endpoints.size());
  for (const auto& e : endpoints) {
    devices.push_back({e.id, e.name, e.is_default, e.form_factor.kind == qm_win::FormFactor::Kind::Speakers,
                       qm_win::is_cable(e)});
  }
  return devices;
}

qm_core::Result<DeviceList> list_audio_devices() {
  // Capture is listed first, and a failure of either listing fails the whole call with that
  // error's text.
  auto capture = qm_win::list_endpoints(qm_win::Direction::Capture);
  if (!capture) return qm_core::fail(capture.error().text());
  std::vector<qm_win::Endpoint> microphones;
  for (auto& e : *capture) {
    if (!qm_win::is_cable(e)) microphones.push_back(std::move(e));
  }
  // Cable capture endpoints are dropped from the inputs. If the default was one of them, the first
  // remaining microphone becomes the default. For example, [cable (default), A, B] gives inputs [A
  // (default), B]. Render endpoints are kept whole, cables flagged.
  bool any_default = false;
  for (const auto& e : microphones) any_default = any_default || e.is_default;
  if (!microphones.empty() && !any_default) microphones.front().is_default = true;

  auto render = qm_win::list_endpoints(qm_win::Direction::Render);
  if (!render) return qm_core::fail(render.error().text());
  return DeviceList{map_device_list(microphones), map_device_list(*render)};
}

namespace {
void write_devices(json::Writer& out, const std::vector<Device>& devices) {
  out.begin_array();
  for (const auto& d : devices) {
    out.element().begin_object();
    out.key("id").string(d.id);
    out.key("name").string(d.name);
    out.key("isDefault").boolean(d.isDefault);
    out.key("isSpeakers").boolean(d.isSpeakers);
    out.key("isCable").boolean(d.isCable);
    out.end_object();
  }
  out.end_array();
}
}  // namespace

std::string device_list_json(const DeviceList& list) {
  json::Writer out(json::Writer::Style::Compact);
  out.begin_object();
  out.key("inputs");
  write_devices(out, list.inputs);
  out.key("outputs");
  write_devices(out, list.outputs);
  out.end_object();
  return out.take();
}

std::string app_info_json(const AppInfo& info) {
  json::Writer out(json::Writer::Style::Compact);
  out.begin_object();
  out.key("version").string(info.version);
  out.key("release").string(info.release);
  out.key("windows").string(info.windows);
  out.key("unseenCrash").boolean(info.unseenCrash);
  out.key("feedbackConfigured").boolean(info.feedbackConfigured);
  out.key("supportEmail").string(info.supportEmail);
  out.key("canLaunchAtLogin").boolean(info.canLaunchAtLogin);
  out.key("logProblem").string(info.logProblem);
  out.key("highQualityIncluded").boolean(info.highQualityIncluded);
  out.end_object();
  return out.take();
}

// Each hook is optional; when it is unset the built-in source is used, and highQualityIncluded
// defaults to true. Launch at login is offered only for an installed copy.
AppInfo app_info(const AppCommandSources& sources) {
  AppInfo info;
  info.version = std::string(version_text);
  info.release = std::string(release_text);
  info.windows = windows_version();
  info.unseenCrash = sources.unseen_crash ? sources.unseen_crash() : has_unseen_crash();
  info.feedbackConfigured = sources.feedback_configured ? sources.feedback_configured() : feedback_url().has_value();
  info.supportEmail = std::string(support_email);
  info.canLaunchAtLogin = is_installed();
  info.logProblem = sources.log_problem;
  info.highQualityIncluded = sources.high_quality_included ? sources.high_quality_included() : true;
  return info;
}

namespace {
qm_core::Status open_target(const AppCommandSources& sources, const std::string& target) {
  // An open hook in the sources replaces xdg-open entirely.
  return sources.open ? sources.open(target) : open_in_explorer(target);
}
qm_core::Status open_folder(const AppCommandSources& sources, const std::filesystem::path& folder) {
  // The opener's own error is dropped in favour of folder_not_opened_text filled with the folder;
  // fmt::runtime is used because that format string is not checked at compile time.
  if (open_target(sources, folder.string())) return {};
  return qm_core::fail(fmt::format(fmt::runtime(folder_not_opened_text), folder.string()));
}
std::filesystem::path data_folder(const AppCommandSources& sources) {
  return sources.data_folder ? sources.data_folder() : data_dir();
}
// The newest "report-…" folder of the reports folder (names sort by time), a folder of its own and not a
// link; the reports folder itself when it holds none.
std::filesystem::path newest_report(const std::filesystem::path& reports) {
  std::filesystem::path newest = reports;
  std::error_code ec;
  std::filesystem::directory_iterator it(reports, ec);
  // The increment(ec) form does not throw: an iteration error ends the scan and keeps the best
  // match so far, and an unreadable folder returns reports itself.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code status_error;
    // symlink_status does not follow links, so a link named "report-…" is skipped even when it
    // points at a folder.
    if (!name.starts_with("report-") || !std::filesystem::is_directory(it->symlink_status(status_error))) continue;
    // The first match always replaces the reports folder; after that, a plain string comparison
    // keeps the greater name, so "report-b" wins over "report-a".
    if (newest == reports || name > newest.filename().native()) newest = it->path();
  }
  return newest;
}
}  // namespace

qm_core::Status open_link(std::string_view which, const AppCommandSources& sources) {
  if (which == "logs") {
    // "logs" opens the data folder itself.
    return open_folder(sources, data_folder(sources));
  } else if (which == "reports") {
    std::filesystem::path reports = data_folder(sources) / "reports";
    (void)create_private_folders(reports);
    return open_folder(sources, reports);
  } else if (which == "last-report") {
    std::filesystem::path reports = data_folder(sources) / "reports";
    std::error_code ec;
    // A linked reports folder is opened as it is, without scanning through the link. A missing one
    // is not a link, and newest_report then returns its path unchanged.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(reports, ec))) return open_folder(sources, reports);
    return open_folder(sources, newest_report(reports));
  } else if (which == "cable-donate") {
    (void)open_target(sources, std::string(cable_donate_url));
  } else {
    return qm_core::fail("unknown link " + std::string(which));
  }
  return {};
}

namespace {
// A URI scheme followed by ':' ("https:", "mailto:").
bool has_scheme(std::string_view target) {
  // Follows the RFC 3986 scheme form: a letter, then letters, digits, '+', '-' or '.', then ':'.
  // "mailto:a" passes; "./a:b" and "my dir:x" fail, and a string with no colon fails.
  std::size_t colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = target[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}
}  // namespace

qm_core::Status open_in_explorer(const std::string& target) {
  std::string argument = target;
  // Anything without a scheme is made absolute against the current working folder, so the opener
  // receives a full path.
  if (!has_scheme(target)) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(target, error);
    if (error) return qm_core::fail(error.message());
    argument = absolute.string();
  }
  std::string program = "xdg-open";
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for xdg-open; a spawn error is returned as its text.
  if (int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); error != 0)
    return qm_core::fail(qm_core::io_error_text(error));
  // An opener with no app for the target ends at once with a failure; one that found an app usually
  // ends soon with success, or stays while the app runs.
  for (auto until = std::chrono::steady_clock::now() + opener_patience; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    pid_t ended = waitpid(pid, &status, WNOHANG);
    // An interrupted wait is retried.
    if (ended < 0 && errno == EINTR) continue;
    if (ended == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // A signal death is reported as 128 plus the signal number; for example, SIGKILL (9) gives
      // 137.
      return qm_core::fail(fmt::format("xdg-open ended with {}", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
    // Any other waitpid error is treated as success.
    if (ended < 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reap the opener when it ends, without holding up the caller.
  auto reaper = qm_core::start_thread("qm-open-reaper", [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper) reaper->detach();
  return {};
}

void register_app_commands(CommandDispatcher& dispatcher, AppCommandSources sources) {
  // One const copy is shared by value among the lambdas that need sources, so it lives as long as
  // the dispatcher keeps them.
  auto shared = std::make_shared<const AppCommandSources>(std::move(sources));

  dispatcher.add("get_state", [](const AppHandle& app, const json::Object&) -> CommandResult {
    auto state = require_state(app, "get_state");
    if (!state) return qm_core::fail(state.error());
    return state_snapshot_json(state_snapshot(**state));
  });

  dispatcher.add("set_settings", [](const AppHandle& app, const json::Object& args) -> CommandResult {
    // The argument is parsed and checked before the state is looked up, so bad settings fail even
    // before setup has finished.
    auto value = required_arg("set_settings", args, "settings");
    if (!value) return qm_core::fail(value.error());
    auto settings = read_settings(**value);
    if (!settings) return qm_core::fail(invalid_args("settings", "set_settings", settings.error()));
    auto state = require_state(app, "set_settings");
    if (!state) return qm_core::fail(state.error());
    apply_settings(app, *state, *settings);
    return std::string(json_null);
  });

  // The page has shown that the settings were reset; it is not shown again.
  dispatcher.add("dismiss_settings_reset", [](const AppHandle& app, const json::Object&) -> CommandResult {
    auto state = require_state(app, "dismiss_settings_reset");
    if (!state) return qm_core::fail(state.error());
    // settings_reset is cleared under settings_mutex, the lock state_snapshot reads it under.
    std::lock_guard lock((*state)->settings_mutex);
    (*state)->settings_reset.reset();
    return std::string(json_null);
  });

  // Needs no state and enumerates the endpoints afresh on each call.
  dispatcher.add("list_devices", [](const AppHandle&, const json::Object&) -> CommandResult {
    auto devices = list_audio_devices();
    if (!devices) return qm_core::fail(devices.error());
    return device_list_json(*devices);
  });

  dispatcher.add("app_info", [shared](const AppHandle&, const json::Object&) -> CommandResult {
    return app_info_json(app_info(*shared));
  });

  dispatcher.add("dismiss_crash", [shared](const AppHandle&, const json::Object&) -> CommandResult {
    if (shared->mark_crashes_seen) shared->mark_crashes_seen();
    else mark_crashes_seen();
    return std::string(json_null);
  });

  dispatcher.add("open_link", [shared](const AppHandle&, const json::Object& args) -> CommandResult {
    auto value = required_arg("open_link", args, "which");
    if (!value) return qm_core::fail(value.error());
    // as_string gives null for any non-string, and the error then names the value's actual type.
    const std::string* which = (*value)->as_string();
    if (!which) {
      return qm_core::fail(invalid_args("which", "open_link",
                                        "invalid type: " + json::describe(**value) + ", expected a string"));
    }
    if (auto opened = open_link(*which, *shared); !opened) return qm_core::fail(opened.error());
    return std::string(json_null);
  });

  // Quits directly, without the in-call check the tray's "quit" item makes.
  dispatcher.add("quit_app", [](const AppHandle& app, const json::Object&) -> CommandResult {
    quit_application(app);
    return std::string(json_null);
  });
}

}  // namespace qm_app
