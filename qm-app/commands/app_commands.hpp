#pragma once
// The page commands that read, open or hand on things: `get_state`, `set_settings`, `list_devices`,
// `app_info`, `dismiss_crash`, `open_link` and `quit_app`, with their records.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/control/app_state.hpp"
#include "qm-app/crash/crash_files.hpp"
#include "qm-app/services/feedback/upload/feedback_upload.hpp"
#include "qm-core/result.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-win/endpoint.hpp"

namespace qm_app {

// The result of `get_state`.
struct StateSnapshot {
  Settings settings;
  Status status;
  UpdateStatus update;
  // The settings file found at start could not be used (until dismissed); the newest save failed.
  std::optional<std::string> settingsReset;
  std::optional<std::string> settingsSaveError;
};

// Copies under the locks in their order: settings, status, update.
StateSnapshot state_snapshot(AppState& state);
// {"settings":…,"status":…,"update":…,"settingsReset":…,"settingsSaveError":…}, compact.
std::string state_snapshot_json(const StateSnapshot& snapshot);

// One endpoint as the page sees it.
struct Device {
  std::string id;
  std::string name;
  bool isDefault = false;
  bool isSpeakers = false;
  bool isCable = false;

  bool operator==(const Device&) const = default;
};

struct DeviceList {
  std::vector<Device> inputs;
  std::vector<Device> outputs;
};

std::vector<Device> map_device_list(const std::vector<qm_win::Endpoint>& endpoints);
// The microphones (the cable's recording side left out, the first marked default when none is) and
// every playback endpoint; the error is the listing's system error text.
qm_core::Result<DeviceList> list_audio_devices();
std::string device_list_json(const DeviceList& list);

// The result of `app_info`.
struct AppInfo {
  std::string version;
  std::string release;
  std::string windows;
  bool unseenCrash = false;
  bool feedbackConfigured = false;
  std::string supportEmail;
  bool canLaunchAtLogin = false;
  // The log folder and why no log could be written there at start; absent when the log was opened.
  std::optional<std::string> logProblem;
  bool highQualityIncluded = true;  // the High engine's weights are in this copy
};
std::string app_info_json(const AppInfo& info);

// Facts the commands take from other modules, each asked afresh on every call; by default the running
// program's: `has_unseen_crash`, `mark_crashes_seen`, whether `feedback_url` gives an endpoint.
struct AppCommandSources {
  std::function<bool()> unseen_crash = [] { return has_unseen_crash(); };
  std::function<void()> mark_crashes_seen = [] { qm_app::mark_crashes_seen(); };
  std::function<bool()> feedback_configured = [] { return feedback_url().has_value(); };
  // Whether the models folder holds the High engine's weights.
  std::function<bool()> high_quality_included = [] {
    return qm_engine::has_weights(qm_core::EngineKind::High, qm_engine::models_dir());
  };
  // Opens a folder or web address; `open_in_explorer` unless replaced.
  std::function<qm_core::Status(const std::string& target)> open;
  // The data folder; `data_dir` unless replaced.
  std::function<std::filesystem::path()> data_folder;
  // Why the log could not be written at start (the folder and the reason); absent when it could.
  std::optional<std::string> log_problem;
};

AppInfo app_info(const AppCommandSources& sources);

// The address of VB-Audio's shop page for the cable.
inline constexpr std::string_view cable_donate_url = "https://shop.vb-audio.com/en/win-apps/11-vb-cable.html";

// "logs" (the data folder), "reports" (created first), "last-report" (the newest report's own folder, else
// the reports folder) or "cable-donate"; anything else fails with
// "unknown link {}". A folder that nothing could open fails with `folder_not_opened_text`, so the page
// can say so; the shop page answers null either way.
qm_core::Status open_link(std::string_view which, const AppCommandSources& sources);

// "No app could open the folder {}. Open it in your file manager." with the folder.
inline constexpr std::string_view folder_not_opened_text = "No app could open the folder {}. Open it in your file manager.";

// How long the opener is given to refuse a target it has no app for, before it counts as opening it.
inline constexpr std::chrono::milliseconds opener_patience{3000};

// Starts the desktop's opener ("xdg-open") with the target as its one argument: a web address as
// given, anything else as an absolute path, so it can never be taken for an option. Fails when the
// opener cannot be started or ends with a failure within `opener_patience` (no app for the target);
// an opener still running then is left to end by itself, and is reaped when it does.
qm_core::Status open_in_explorer(const std::string& target);

// Adds the commands of this module and `quit_app` to the dispatcher.
void register_app_commands(CommandDispatcher& dispatcher, AppCommandSources sources = {});

}  // namespace qm_app
