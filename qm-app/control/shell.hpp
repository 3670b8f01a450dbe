#pragma once
// What the application asks of the desktop shell: running tasks on the main thread (the thread of the
// window system's event loop), requests to a window by its label, the tray icon and its menu, events to
// the page, desktop notifications, the application data folder and the exit of the process. The shell
// also keeps the one application state, so every command and handler reaches it from the shell.
//
// The real shell (window system, web view, tray) and the recording fake of the tests implement this
// interface. A `std::shared_ptr<Shell>` is the application handle passed to commands and handlers.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_app {

struct AppState;

// The label of the program's one window.
inline constexpr std::string_view main_window_label = "main";
// The id of the program's tray icon.
inline constexpr std::string_view tray_icon_id = "main";

// One entry of the tray menu: an item with an id and a text, or a separator.
struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// What happened to the tray icon itself (menu choices arrive through `TrayIconRequest::on_menu`).
struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// The tray icon as the program builds it.
struct TrayIconRequest {
  std::string id{tray_icon_id};
  std::vector<unsigned char> png;  // the icon image, a PNG file's bytes
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = false;
  // Both run on the main thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- main thread
  // Queues a task for the main thread; false when it cannot be delivered (the event loop has ended).
  virtual bool post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // ---- paths
  // The roaming application-data folder of the program; absent when it cannot be determined.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;

  // ---- windows, by label; each request fails when there is no such window. Safe from any thread: the
  // requests are carried out on the main thread.
  virtual bool has_window(std::string_view label) = 0;
  virtual qm_core::Status set_title(std::string_view label, std::string_view title) = 0;
  virtual qm_core::Status unminimize(std::string_view label) = 0;
  virtual qm_core::Status show(std::string_view label) = 0;
  virtual qm_core::Status hide(std::string_view label) = 0;
  // Fails, leaving the window as it is, where the window system cannot minimise it (no window manager,
  // or one without the hidden state).
  virtual qm_core::Status minimize(std::string_view label) = 0;
  virtual qm_core::Status set_focus(std::string_view label) = 0;
  virtual qm_core::Result<bool> is_visible(std::string_view label) = 0;
  virtual qm_core::Result<bool> is_focused(std::string_view label) = 0;

  // ---- the page: emits a named event with a JSON payload ("null" for none) to the window's page.
  virtual qm_core::Status emit(std::string_view label, std::string_view event, std::string_view payload_json) = 0;

  // ---- tray; on the main thread only
  virtual qm_core::Status create_tray_icon(TrayIconRequest icon) = 0;
  virtual qm_core::Status set_tray_tooltip(std::string_view icon_id, std::string_view tooltip) = 0;
  virtual qm_core::Status set_menu_item_text(std::string_view item_id, std::string_view text) = 0;
  // Whether a tray shows the program's icon now (a StatusNotifierItem host or an XEmbed tray took it).
  virtual bool tray_shown() = 0;

  // ---- desktop notifications
  virtual qm_core::Status notify(std::string_view title, std::string_view body) = 0;
  // Runs on the main thread when the user clicks one of the program's notifications.
  virtual void add_notification_click_handler(std::function<void()> handler) = 0;

  // ---- exit: ends the event loop and the process with the code. When the request cannot reach the
  // event loop the process ends at once with that code. Later requests do nothing.
  virtual void request_exit(int code) = 0;

  // ---- the one application state, stored once by the setup step; null before that.
  void manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(state_mutex_);
    if (!state_) state_ = std::move(state);
  }
  std::shared_ptr<AppState> app_state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
  }

 private:
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
};

using AppHandle = std::shared_ptr<Shell>;

// Runs the task on the main thread and waits until it has run: at once when the caller is the main
// thread, else through `post`, waiting at most two seconds (the task still runs later if the main thread
// was busy, so it must own what it uses). False when the task could not be delivered or did not run in
// time.
bool run_on_main_thread(Shell& shell, std::function<void()> task);

}  // namespace qm_app
