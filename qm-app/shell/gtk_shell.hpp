#pragma once
// The desktop shell on Linux: GTK 3 for the window, the tray icon and the event loop, WebKitGTK for the
// page, libnotify for desktop notifications.
//
// The page is served from the program's embedded files on the scheme "qm" (page_files.hpp) with the
// content-security policy as a response header. A script injected into the page gives it the bridge
// `window.quellmark`: `invoke(command, args)` answers a promise of the command's JSON result, or rejects
// with the command's error sentence; `listen(event, handler)` receives the events the program emits.
// Messages are taken only from the page's own origin; every other navigation and every new window is
// refused.
//
// The shell is created and run on the main thread. Window, tray and notification requests may be made
// from any thread: from another thread they are carried out on the main thread and waited for.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/json.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quellmark";
  int width = 480;
  int height = 640;
  int min_width = 340;
  int min_height = 520;
  std::string start_uri;  // empty: the page's "index.html"
  // Where the page keeps its local storage; absent: in memory only.
  std::optional<std::string> storage_dir;
};

struct TrayMenuItem {
  std::string id;  // empty: a separator
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string_view png;  // the icon image
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::function<void(const std::string& item_id)> on_menu;
  // A left click released on the icon.
  std::function<void()> on_activate;
};

class GtkShell {
 public:
  // The page's command: name and argument object (JSON text) → JSON text, or the error sentence.
  // Commands run on the shell's worker threads, never on the main thread.
  using CommandHandler = std::function<qm_core::Result<std::string>(const std::string& command, const json::Value& args)>;
  // A close request of a window: true refuses it (the handler hides the window itself).
  using CloseHandler = std::function<bool(const std::string& label)>;

  // Opens the display. Fails (with a sentence) when there is none.
  static qm_core::Result<std::unique_ptr<GtkShell>> create(std::string app_name);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_command_handler(CommandHandler handler);
  void set_close_handler(CloseHandler handler);

  // The window, created hidden and centred, loading the page.
  qm_core::Status create_window(const WindowConfig& config);
  bool has_window(const std::string& label);

  qm_core::Status set_title(const std::string& label, const std::string& title);
  qm_core::Status show(const std::string& label);
  qm_core::Status hide(const std::string& label);
  qm_core::Status unminimize(const std::string& label);
  qm_core::Status focus(const std::string& label);
  // Visible means shown and not minimised.
  qm_core::Result<bool> is_visible(const std::string& label);
  qm_core::Result<bool> is_focused(const std::string& label);
  // Emits an event with a null payload to the page of the window.
  qm_core::Status emit(const std::string& label, const std::string& event);

  qm_core::Status create_tray(TrayConfig config);
  qm_core::Status set_tray_tooltip(const std::string& tray_id, const std::string& tooltip);
  qm_core::Status set_menu_item_text(const std::string& item_id, const std::string& text);

  // Shows a desktop notification; a click on it runs the click handlers.
  qm_core::Status notify(const std::string& title, const std::string& body);
  void add_notification_click_handler(std::function<void()> handler);

  // Calls `on_ready` on the main thread whenever `fd` is readable.
  void watch_fd(int fd, std::function<void()> on_ready);

  // Runs `task` on the main thread (from any thread; dropped if the loop has ended).
  void post(std::function<void()> task);
  // Runs the event loop until `exit`; returns the exit code.
  int run();
  // Ends the event loop with the code (from any thread).
  void exit(int code);

  // Runs JavaScript in the page and answers the awaited result as JSON text (for checks of the page).
  qm_core::Result<std::string> run_page_script(const std::string& label, const std::string& function_body);

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm_app
