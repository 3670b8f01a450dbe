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
// from any thread: from another thread they are carried out on the main thread and waited for (at most
// ten seconds; then they fail).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/control/shell.hpp"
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

class GtkShell final : public Shell {
 public:
  using Reply = std::function<void(qm_core::Result<std::string> result)>;
  // Receives the page's command calls: the name, the arguments object as JSON text, and the reply to
  // call with the JSON result or the error sentence (on the main thread, or from any thread: the shell
  // carries it over).
  using PageCommands = std::function<void(std::string command, std::string args_json, Reply reply)>;
  // A close request of a window: true refuses it (the handler hides the window itself).
  using CloseHandler = std::function<bool(std::string_view label)>;

  // Opens the display. Fails (with a sentence) when there is none.
  static qm_core::Result<std::shared_ptr<GtkShell>> create(std::string app_name);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_page_commands(PageCommands commands);
  void set_close_handler(CloseHandler handler);

  // The window, created hidden and centred, loading the page.
  qm_core::Status create_window(const WindowConfig& config);

  // Calls `on_ready` on the main thread whenever `fd` is readable.
  void watch_fd(int fd, std::function<void()> on_ready);

  // Runs the event loop until an exit request; answers the exit code.
  int run();

  // Runs JavaScript in the page and answers the awaited result as JSON text (for checks of the page).
  // Main thread only; runs the event loop until the script has finished.
  qm_core::Result<std::string> run_page_script(std::string_view label, const std::string& function_body);

  // ---- Shell
  bool post(std::function<void()> task) override;
  bool on_main_thread() const override;
  std::optional<std::filesystem::path> app_data_dir() override;
  bool has_window(std::string_view label) override;
  qm_core::Status set_title(std::string_view label, std::string_view title) override;
  qm_core::Status unminimize(std::string_view label) override;
  qm_core::Status show(std::string_view label) override;
  qm_core::Status hide(std::string_view label) override;
  // On X11 only under a window manager that has the hidden state (_NET_WM_STATE_HIDDEN).
  qm_core::Status minimize(std::string_view label) override;
  qm_core::Status set_focus(std::string_view label) override;
  // Visible means shown and not minimised.
  qm_core::Result<bool> is_visible(std::string_view label) override;
  qm_core::Result<bool> is_focused(std::string_view label) override;
  qm_core::Status emit(std::string_view label, std::string_view event, std::string_view payload_json) override;
  qm_core::Status create_tray_icon(TrayIconRequest icon) override;
  qm_core::Status set_tray_tooltip(std::string_view icon_id, std::string_view tooltip) override;
  qm_core::Status set_menu_item_text(std::string_view item_id, std::string_view text) override;
  bool tray_shown() override;
  // A click on the notification runs the click handlers.
  qm_core::Status notify(std::string_view title, std::string_view body) override;
  void add_notification_click_handler(std::function<void()> handler) override;
  void request_exit(int code) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm_app
