#pragma once
// A shell for tests: records every request as a line of text, keeps windows, tray and menu texts as
// plain values, and runs posted tasks either when the test pumps them (`run_posted`, on the test's
// thread, which then counts as the main thread) or on a loop thread of its own (`start_loop`).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qm-app/control/shell.hpp"

namespace qm_app::testing {

// A window of the recording shell.
struct FakeWindow {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

class RecordingShell final : public Shell {
 public:
  using Window = FakeWindow;

  // The calling thread is the main thread until `start_loop`.
  RecordingShell();
  ~RecordingShell() override;

  // ---- scripting
  void add_window(std::string label, Window window = Window());
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  // Whether `tray_shown` answers that a tray shows the icon (it does by default).
  void set_tray_shown(bool shown);
  // Makes the next requests of this kind fail with the text (kinds: "set_title", "unminimize", "show",
  // "hide", "minimize", "set_focus", "emit", "create_tray_icon", "set_tray_tooltip", "set_menu_item_text",
  // "notify", "post", and the two window questions "is_visible" and "is_focused", which are not
  // recorded); an empty text stops the failures.
  void fail(std::string_view request, std::string text);

  // ---- the main thread
  // Runs the queued tasks on the calling thread (as the main thread); returns how many ran.
  std::size_t run_posted();
  // Runs queued tasks on a thread of the shell's own, which becomes the main thread, until `stop_loop`.
  void start_loop();
  void stop_loop();

  // ---- what happened
  // One line per request, in order: "post", "set_title main Quellmark", "show main", "emit main
  // confirm-quit null", "tray_tooltip main Quellmark Beta: on", "menu_text toggle Turn on",
  // "notify {title} | {body}", "exit 0", ...
  std::vector<std::string> log() const;
  bool logged(std::string_view line) const;
  std::size_t count(std::string_view line) const;
  std::optional<Window> window(std::string_view label) const;
  std::optional<std::string> tooltip() const;
  std::optional<std::string> menu_text(std::string_view item_id) const;
  std::optional<TrayIconRequest> tray() const;
  std::vector<int> exit_codes() const;
  // Waits (up to the timeout) until an exit was requested; the code of the first request.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;
  // Runs on every exit request, before it is recorded.
  void on_exit(std::function<void(int code)> hook);
  // Runs the click handlers as a notification click would.
  void click_notification();

  // ---- Shell
  bool post(std::function<void()> task) override;
  bool on_main_thread() const override;
  std::optional<std::filesystem::path> app_data_dir() override;
  bool has_window(std::string_view label) override;
  qm_core::Status set_title(std::string_view label, std::string_view title) override;
  qm_core::Status unminimize(std::string_view label) override;
  qm_core::Status show(std::string_view label) override;
  qm_core::Status hide(std::string_view label) override;
  qm_core::Status minimize(std::string_view label) override;
  qm_core::Status set_focus(std::string_view label) override;
  qm_core::Result<bool> is_visible(std::string_view label) override;
  qm_core::Result<bool> is_focused(std::string_view label) override;
  qm_core::Status emit(std::string_view label, std::string_view event, std::string_view payload_json) override;
  qm_core::Status create_tray_icon(TrayIconRequest icon) override;
  qm_core::Status set_tray_tooltip(std::string_view icon_id, std::string_view tooltip) override;
  qm_core::Status set_menu_item_text(std::string_view item_id, std::string_view text) override;
  bool tray_shown() override;
  qm_core::Status notify(std::string_view title, std::string_view body) override;
  void add_notification_click_handler(std::function<void()> handler) override;
  void request_exit(int code) override;

 private:
  // Records the line; the failure text scripted for the request kind, if any.
  std::optional<std::string> record(std::string_view kind, std::string line);
  qm_core::Status window_request(std::string_view kind, std::string_view label,
                                 const std::function<void(Window&)>& change);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread::id main_thread_;
  std::deque<std::function<void()>> posted_;
  std::thread loop_;
  bool loop_running_ = false;
  bool loop_stop_ = false;
  std::vector<std::string> log_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<TrayIconRequest> tray_;
  bool tray_shown_ = true;
  std::map<std::string, std::string, std::less<>> menu_texts_;
  std::vector<std::function<void()>> click_handlers_;
  std::vector<int> exit_codes_;
  std::function<void(int)> on_exit_;
};

}  // namespace qm_app::testing
