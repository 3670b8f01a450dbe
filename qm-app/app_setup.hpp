#pragma once
// The setup step the shell runs once while it is being built, the tray icon with its menu, the window's
// behaviour (closing only hides it), the reaction to a second start and the tutorial marker's commands.
//
// setup_app, in order: the application data folder and its three paths, the settings (with their start
// corrections), launch at login, the window title, whether the window is shown at start, the tray menu and
// icon, the status and the controller's channel, the thread "qm-controller", the application state, and
// in an installed copy the notification click handler and the thread "qm-updates".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/control/app_state.hpp"
#include "qm-app/control/shell.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

inline constexpr std::string_view app_log_target = "Quellmark::app";
inline constexpr std::string_view background_flag = "--background";
inline constexpr std::string_view second_launch_line = "Second launch; showing the window";

// The files of the application data folder; all absent when the folder is unknown.
struct AppPaths {
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> tutorial_marker;
  std::optional<std::filesystem::path> update_reopen_marker;
};
AppPaths app_paths(const std::optional<std::filesystem::path>& app_data_dir);

// Whether the window is shown at start. Deletes the update-reopen marker when it exists; the window
// stays hidden only with "--background", a tutorial marker that exists and no update-reopen marker.
bool shown_at_start(const std::vector<std::string>& args, const AppPaths& paths);

// "Quellmark Linux v2.5 Beta".
std::string window_title();

// What the page says once when the settings file found at start could not be used.
std::string settings_reset_text(std::string_view problem, const std::optional<std::filesystem::path>& kept_as);

// The five items and the separator of the tray menu.
std::vector<TrayMenuEntry> tray_menu(bool enabled);

// What setup takes from the rest of the program.
struct SetupParts {
  std::vector<std::string> args;  // the process's command line
  std::vector<unsigned char> tray_png;
  // Starts "qm-controller" with the state's status and a copy of the settings, putting the sending end
  // of its channel and the thread into the state.
  std::function<qm_core::Status(const AppHandle& app, AppState& state, const Settings& settings)> start_controller;
  // `quit_application`, for the tray item "quit".
  std::function<void(const AppHandle& app)> quit;
  // Whether this is an installed copy, and the body of "qm-updates" for one.
  std::function<bool()> installed;
  std::function<void(const AppHandle& app)> update_notifier;
  std::function<void(bool enabled)> launch_at_login;
};

// The setup step; an error fails the start. What was done before the error stays done.
qm_core::Status setup_app(const AppHandle& app, const SetupParts& parts);

// Unminimise, show and focus the window "main"; failures are ignored. Any thread.
void show_main_window(Shell& shell);
// The event with a null payload to the window "main".
qm_core::Status emit_to_main(Shell& shell, std::string_view event);

void on_tray_menu_event(const AppHandle& app, std::string_view item_id,
                        const std::function<void(const AppHandle&)>& quit);
void on_tray_icon_event(Shell& shell, const TrayIconEvent& event);
// A close request of a window: for "main" the close is refused (true). With a tray the window is hidden;
// with none it is minimised, so the running program stays on screen, or, where it cannot be minimised,
// the page is asked to offer quitting (`ask_quit_event`).
bool on_main_window_event(Shell& shell, std::string_view label);

// The page asks whether to quit (in a call, with the call's warning) and calls `quit_app` if so.
inline constexpr std::string_view ask_quit_event = "ask-quit";
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// The tutorial marker: whether it exists (a folder counts), and writing it.
bool tutorial_seen(const AppState& state);
void finish_tutorial(const AppState& state);
// Adds `tutorial_seen` and `finish_tutorial` to the dispatcher.
void register_tutorial_commands(CommandDispatcher& dispatcher);

}  // namespace qm_app
