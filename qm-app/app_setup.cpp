/*
 * Runs the shell's one-time start-up and the handlers it wires in. setup_app resolves the
 * data-folder paths and loads the settings, moving a damaged file aside when it can. It then
 * decides whether the main window shows and creates the tray icon, whose callbacks lead to
 * on_tray_menu_event and on_tray_icon_event. Last it starts the controller and hands a filled
 * AppState to the shell. The tray and notification callbacks hold the shell only weakly and drop
 * events once it is gone. The quit and toggle items and the tutorial commands find the AppState
 * through the shell, so before step 10 they return early or fail.
 */
#include "qm-app/app_setup.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "qm-app/support/version.hpp"
#include "qm-core/file_write.hpp"
#include "qm-core/log.hpp"
#include "qm-core/thread.hpp"

namespace qm_app {

// With no folder, all three paths stay empty, so the marker checks and writes are skipped and the
// settings load gets no path.
AppPaths app_paths(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return {};
  // Aggregate order follows AppPaths: settings, then tutorial_marker, then update_reopen_marker.
  return {*app_data_dir / "settings.json", *app_data_dir / "tutorial-seen", *app_data_dir / "update-reopen"};
}

namespace {

// Whether the path's attributes can be read (a link is followed).
bool attributes_readable(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, and status follows links, so a dangling link reads as
  // missing and gives false.
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

bool shown_at_start(const std::vector<std::string>& args, const AppPaths& paths) {
  // Only a file is deleted; anything else under that name counts as no marker.
  if (paths.update_reopen_marker && ::unlink(paths.update_reopen_marker->c_str()) == 0) return true;
  // A successful unlink above consumes the marker, so it shows the window for this start only.
  // Otherwise, for example, args {"app", "--background"} with a readable tutorial marker return
  // false; the same args before the tutorial was ever finished return true.
  bool background = false;
  for (const auto& a : args)
    if (a == background_flag) background = true;
  if (!background) return true;
  // An unknown data folder or an unreadable marker counts as a tutorial not yet seen, so the
  // window shows.
  if (!paths.tutorial_marker) return true;
  if (!attributes_readable(*paths.tutorial_marker)) return true;
  return false;
}

std::string settings_reset_text(std::string_view problem, const std::optional<std::filesystem::path>& kept_as) {
  // With a kept copy the text ends "; the old file was kept as <path>."; without one it ends with
  // a plain ".".
  std::string text = fmt::format("Your settings couldn't be read: {}. Quellmark started with its defaults", problem);
  text += kept_as ? fmt::format("; the old file was kept as {}.", kept_as->string()) : std::string(".");
  return text;
}

std::string window_title() { return fmt::format("Quellmark {}", release_text); }

// The ids are the strings on_tray_menu_event dispatches on, and "toggle" is also what setup stores
// as state->toggle_item. The entry with the empty id is the separator.
std::vector<TrayMenuEntry> tray_menu(bool enabled) {
  std::vector<TrayMenuEntry> menu;
  menu.push_back({"toggle", std::string(toggle_item_text(enabled))});
  menu.push_back({"open", "Open Quellmark"});
  menu.push_back({"tutorial", "Tutorial"});
  menu.push_back({"feedback", "Send feedback\u2026"});
  menu.push_back({"", "", true, true});
  menu.push_back({"quit", "Quit Quellmark"});
  return menu;
}

qm_core::Status setup_app(const AppHandle& app, const SetupParts& parts) {
  // app must not be null: it is dereferenced with no check.
  Shell& shell = *app;
  // 1, 2: the application data folder and the settings.
  AppPaths paths = app_paths(shell.app_data_dir());
  SettingsLoad load = load_settings_keeping_damaged(paths.settings);
  const Settings& settings = load.settings;
  // A problem with no kept_as means the damaged file is still in place; setup records that below
  // as damaged_settings_in_place.
  if (load.problem) {
    if (load.kept_as)
      qm_core::log::warn(app_log_target, "The settings file could not be read ({}); it was kept as {} and the defaults are in use",
                         *load.problem, load.kept_as->string());
    else
      qm_core::log::warn(app_log_target, "The settings file could not be read ({}) nor moved aside; the defaults are in use",
                         *load.problem);
  }
  // 3
  if (parts.launch_at_login) parts.launch_at_login(settings.launchAtLogin);
  // 4
  if (shell.has_window(main_window_label)) (void)shell.set_title(main_window_label, window_title());
  // 5
  if (shown_at_start(parts.args, paths)) show_main_window(shell);
  // 6, 7: the menu and the tray icon. The handlers hold the shell weakly: it owns them.
  std::weak_ptr<Shell> weak = app;
  // The tray starts in the Off tooltip, and its toggle label follows the loaded enabled flag.
  TrayIconRequest tray;
  tray.id = std::string(tray_icon_id);
  tray.png = parts.tray_png;
  tray.tooltip = std::string(run_state_tooltip(RunState::Off));
  tray.menu = tray_menu(settings.enabled);
  tray.menu_on_left_click = false;
  // quit is copied into the lambda so it outlives parts; a failed lock drops the event.
  tray.on_menu = [weak, quit = parts.quit](const std::string& id) {
    if (auto shell = weak.lock()) on_tray_menu_event(shell, id, quit);
  };
  tray.on_icon = [weak](const TrayIconEvent& event) {
    if (auto shell = weak.lock()) on_tray_icon_event(*shell, event);
  };
  // A tray failure ends setup before the controller starts, but the title and the shown window
  // stay as they are.
  if (auto made = shell.create_tray_icon(std::move(tray)); !made) return made;
  // 8, 9: the status at its initial value, the controller's channel and the thread "qm-controller".
  auto state = std::make_shared<AppState>();
  // A missing starter is an error, not a skipped step.
  if (!parts.start_controller) return qm_core::fail("the controller cannot be started");
  if (auto started = parts.start_controller(app, *state, settings); !started)
    return qm_core::fail(fmt::format("the controller thread could not be started: {}", started.error()));
  // 10
  state->settings = settings;
  state->settings_path = paths.settings;
  if (load.problem) {
    state->settings_reset = settings_reset_text(*load.problem, load.kept_as);
    state->damaged_settings_in_place = !load.kept_as;
  }
  state->tutorial_marker = paths.tutorial_marker;
  state->update_reopen_marker = paths.update_reopen_marker;
  state->toggle_item = "toggle";
  state->launch_at_login = parts.launch_at_login;
  shell.manage(state);
  // 11
  if (parts.installed && parts.installed()) {
    shell.add_notification_click_handler([weak] {
      if (auto s = weak.lock()) show_main_window(*s);
    });
    // The body captures the handle itself, not the weak pointer; an empty update_notifier makes
    // the thread end at once.
    auto updates = qm_core::start_thread("qm-updates", [body = parts.update_notifier, app] {
      if (body) body(app);
    });
    if (!updates) return qm_core::fail(fmt::format("the update thread could not be started: {}", updates.error()));
    // Detached, so setup returns without waiting and nothing joins this thread.
    updates->detach();
  }
  return {};
}

void show_main_window(Shell& shell) {
  // The window may not exist (it is checked by label); unminimise comes before show and focus, and
  // every result is ignored.
  if (!shell.has_window(main_window_label)) return;
  (void)shell.unminimize(main_window_label);
  (void)shell.show(main_window_label);
  (void)shell.set_focus(main_window_label);
}

// Every event here carries a null payload; the page tells them apart by name alone.
qm_core::Status emit_to_main(Shell& shell, std::string_view event) { return shell.emit(main_window_label, event, json_null); }

void on_tray_menu_event(const AppHandle& app, std::string_view item_id,
                        const std::function<void(const AppHandle&)>& quit) {
  Shell& shell = *app;
  if (item_id == "open") {
    show_main_window(shell);
  } else if (item_id == "tutorial") {
    show_main_window(shell);
    (void)emit_to_main(shell, "show-tutorial");
  } else if (item_id == "feedback") {
    show_main_window(shell);
    (void)emit_to_main(shell, "show-feedback");
  } else if (item_id == "quit") {
    // Before setup step 10 there is no state, so "quit" is ignored rather than acted on.
    auto state = shell.app_state();
    if (!state) return;
    bool in_call;
    {
      // The status lock is held only to read inCall; it is released before the window is shown or
      // quit runs.
      std::lock_guard lock(state->status->mutex);
      in_call = state->status->status.inCall;
    }
    // During a call the page confirms first, so the tray never quits in the middle of a call by
    // itself.
    if (in_call) {
      show_main_window(shell);
      (void)emit_to_main(shell, "confirm-quit");
    } else if (quit) {
      quit(app);
    }
  } else if (item_id == "toggle") {
    auto state = shell.app_state();
    if (!state) return;
    // The settings are copied under the lock, and enabled is flipped and applied outside it,
    // because apply_settings takes the whole new Settings.
    Settings copy;
    {
      std::lock_guard lock(state->settings_mutex);
      copy = state->settings;
    }
    copy.enabled = !copy.enabled;
    apply_settings(app, state, copy);
  }
}

void on_tray_icon_event(Shell& shell, const TrayIconEvent& event) {
  // Only the release of a left click shows the window; the menu is kept off left clicks by
  // menu_on_left_click = false.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up)
    show_main_window(shell);
}

bool on_main_window_event(Shell& shell, std::string_view label) {
  // Any other label returns false, so that close is not refused here.
  if (label != main_window_label) return false;
  if (shell.tray_shown()) {
    (void)shell.hide(label);
  } else if (auto minimized = shell.minimize(label); !minimized) {
    qm_core::log::info(app_log_target, "No tray, and the window cannot be minimised ({}); asking whether to quit",
                       minimized.error());
    (void)emit_to_main(shell, ask_quit_event);
  }
  return true;
}

// The second start's arguments and working folder are not used.
void on_second_instance(Shell& shell, const std::vector<std::string>&, const std::string&) {
  qm_core::log::info(app_log_target, "{}", second_launch_line);
  show_main_window(shell);
}

bool tutorial_seen(const AppState& state) {
  // With no marker path it is always false, so the tutorial is offered on every start.
  return state.tutorial_marker && attributes_readable(*state.tutorial_marker);
}

void finish_tutorial(const AppState& state) {
  if (!state.tutorial_marker) return;
  std::error_code ec;
  // Folder and write failures are both ignored; then the marker stays missing and the tutorial
  // counts as unseen again.
  std::filesystem::create_directories(state.tutorial_marker->parent_path(), ec);
  (void)replace_file(*state.tutorial_marker, "");
}

void register_tutorial_commands(CommandDispatcher& dispatcher) {
  dispatcher.add("tutorial_seen", [](const AppHandle& app, const json::Object&) -> CommandResult {
    auto state = require_state(app, "tutorial_seen");
    if (!state) return qm_core::fail(state.error());
    // The result is JSON text: the bare word true or false.
    return std::string(tutorial_seen(**state) ? "true" : "false");
  });
  dispatcher.add("finish_tutorial", [](const AppHandle& app, const json::Object&) -> CommandResult {
    auto state = require_state(app, "finish_tutorial");
    if (!state) return qm_core::fail(state.error());
    finish_tutorial(**state);
    return std::string(json_null);
  });
}

}  // namespace qm_app
