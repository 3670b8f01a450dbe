/*
 * Stands in for the real shell in tests, with all state behind one mutex and one condition
 * variable. Each request first goes through `record`, which appends its log line and looks up a
 * scripted failure for its kind; only when none is scripted does the request change the kept
 * windows, tray or menu texts. Posted tasks wait in a queue until either `run_posted` drains it on
 * the caller's thread or the loop thread started by `start_loop` takes them. The condition
 * variable wakes the loop thread on new tasks or a stop, and wakes `wait_for_exit` on exit
 * requests.
 */
#include "qm-app/testing/recording_shell.hpp"

#include <algorithm>

#include "qm-core/thread.hpp"

namespace qm_app::testing {

// Records the constructing thread so `on_main_thread` is true for the test's own thread before any
// loop runs.
RecordingShell::RecordingShell() : main_thread_(std::this_thread::get_id()) {}

// A `std::thread` still joinable at destruction terminates the program, so the loop is stopped and
// joined here.
RecordingShell::~RecordingShell() { stop_loop(); }

void RecordingShell::add_window(std::string label, Window window) {
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = std::move(window);
}

void RecordingShell::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}

// Replaces any earlier text for the same kind; scripted failures persist for every later request
// of that kind until cleared with an empty text.
void RecordingShell::fail(std::string_view request, std::string text) {
  std::lock_guard lock(mutex_);
  if (text.empty()) {
    failures_.erase(std::string(request));
  } else {
    failures_[std::string(request)] = std::move(text);
  }
}

// Takes one task at a time under the lock and runs it unlocked, so a task may post more tasks
// (they run in the same call) or call any shell method without deadlocking. The count includes
// those nested posts.
std::size_t RecordingShell::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) break;
      task = std::move(posted_.front());
      posted_.pop_front();
      // The pumping thread becomes the main thread, so `on_main_thread` answers true inside the
      // tasks it runs.
      main_thread_ = std::this_thread::get_id();
    }
    task();
    ++ran;
  }
  return ran;
}

// The mutex is held while the thread starts, and the thread's first step locks it, so
// `main_thread_` is set before the loop can run any task. A second call while the loop runs does
// nothing.
void RecordingShell::start_loop() {
  std::lock_guard lock(mutex_);
  if (loop_running_) return;
  loop_running_ = true;
  loop_stop_ = false;
  auto started = qm_core::start_thread("test-main-loop", [this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Wakes on a stop or a queued task. It leaves only once the queue is empty, so tasks posted
      // before `stop_loop` still run before the thread ends.
      changed_.wait(lock, [this] { return loop_stop_ || !posted_.empty(); });
      if (posted_.empty()) break;
      auto task = std::move(posted_.front());
      posted_.pop_front();
      // The task runs unlocked so it can post or use the shell; the lock is taken again before the
      // queue is checked.
      lock.unlock();
      task();
      lock.lock();
    }
  });
  if (started) {
    loop_ = std::move(*started);
    main_thread_ = loop_.get_id();
  } else {
    loop_running_ = false;
  }
}

// The join happens outside the lock because the loop thread needs the mutex to see the stop and
// drain the queue.
void RecordingShell::stop_loop() {
  {
    std::lock_guard lock(mutex_);
    if (!loop_running_) return;
    loop_stop_ = true;
  }
  changed_.notify_all();
  if (loop_.joinable()) loop_.join();
  std::lock_guard lock(mutex_);
  loop_running_ = false;
}

std::vector<std::string> RecordingShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool RecordingShell::logged(std::string_view line) const { return count(line) > 0; }

// Counts whole-line matches only; "show main" does not match "show mainx" or a prefix.
std::size_t RecordingShell::count(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), line));
}

std::optional<RecordingShell::Window> RecordingShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> RecordingShell::tooltip() const {
  std::lock_guard lock(mutex_);
  if (!tray_) return std::nullopt;
  return tray_->tooltip;
}

std::optional<std::string> RecordingShell::menu_text(std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  auto found = menu_texts_.find(item_id);
  if (found == menu_texts_.end()) return std::nullopt;
  return found->second;
}

std::optional<TrayIconRequest> RecordingShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<int> RecordingShell::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

// Returns the first recorded exit code even if several exits were requested, or nothing when none
// arrives within the timeout.
std::optional<int> RecordingShell::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !exit_codes_.empty(); })) return std::nullopt;
  return exit_codes_.front();
}

// Handlers are copied and run outside the lock, so a handler may call back into the shell (for
// instance `show`) without deadlocking.
void RecordingShell::click_notification() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = click_handlers_;
  }
  for (auto& handler : handlers) handler();
}

// The line is logged even when a failure is scripted, so a test sees attempted requests as well as
// successful ones. The notify wakes the loop thread and `wait_for_exit` waiters.
std::optional<std::string> RecordingShell::record(std::string_view kind, std::string line) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(line));
  changed_.notify_all();
  auto found = failures_.find(kind);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

bool RecordingShell::post(std::function<void()> task) {
  // A scripted "post" failure is logged but the task is dropped and never queued.
  if (record("post", "post")) return false;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  changed_.notify_all();
  return true;
}

bool RecordingShell::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

std::optional<std::filesystem::path> RecordingShell::app_data_dir() {
  std::lock_guard lock(mutex_);
  return app_data_dir_;
}

bool RecordingShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

qm_core::Status RecordingShell::window_request(std::string_view kind, std::string_view label,
                                               const std::function<void(Window&)>& change) {
  // `record` takes the mutex itself, so it runs before this function locks; the mutex is not
  // recursive. A missing window still leaves the line in the log.
  if (auto failure = record(kind, std::string(kind) + " " + std::string(label))) return qm_core::fail(*failure);
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return qm_core::fail("no window labelled " + std::string(label));
  change(found->second);
  return {};
}

qm_core::Status RecordingShell::set_title(std::string_view label, std::string_view title) {
  std::string text(title);
  // The window's title changes only after the line is logged and no failure is scripted; an
  // unknown label fails after logging.
  if (auto failure = record("set_title", "set_title " + std::string(label) + " " + text)) {
    return qm_core::fail(*failure);
  }
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return qm_core::fail("no window labelled " + std::string(label));
  found->second.title = text;
  return {};
}

qm_core::Status RecordingShell::unminimize(std::string_view label) {
  return window_request("unminimize", label, [](Window& w) { w.minimized = false; });
}

qm_core::Status RecordingShell::show(std::string_view label) {
  return window_request("show", label, [](Window& w) { w.visible = true; });
}

qm_core::Status RecordingShell::hide(std::string_view label) {
  // Hiding also clears focus, so `is_focused` reports false for a hidden window.
  return window_request("hide", label, [](Window& w) {
    w.visible = false;
    w.focused = false;
  });
}

qm_core::Status RecordingShell::minimize(std::string_view label) {
  return window_request("minimize", label, [](Window& w) {
    w.minimized = true;
    w.focused = false;
  });
}

void RecordingShell::set_tray_shown(bool shown) {
  std::lock_guard lock(mutex_);
  tray_shown_ = shown;
}

bool RecordingShell::tray_shown() {
  std::lock_guard lock(mutex_);
  return tray_shown_;
}

qm_core::Status RecordingShell::set_focus(std::string_view label) {
  return window_request("set_focus", label, [](Window& w) { w.focused = true; });
}

// Reads the scripted failure directly instead of through `record`, so these questions never appear
// in the log.
qm_core::Result<bool> RecordingShell::is_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failure = failures_.find("is_visible"); failure != failures_.end()) return qm_core::fail(failure->second);
  auto found = windows_.find(label);
  if (found == windows_.end()) return qm_core::fail("no window labelled " + std::string(label));
  return found->second.visible;
}

qm_core::Result<bool> RecordingShell::is_focused(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failure = failures_.find("is_focused"); failure != failures_.end()) return qm_core::fail(failure->second);
  auto found = windows_.find(label);
  if (found == windows_.end()) return qm_core::fail("no window labelled " + std::string(label));
  return found->second.focused;
}

qm_core::Status RecordingShell::emit(std::string_view label, std::string_view event, std::string_view payload_json) {
  std::string line = "emit " + std::string(label) + " " + std::string(event) + " " + std::string(payload_json);
  if (auto failure = record("emit", std::move(line))) return qm_core::fail(*failure);
  return {};
}

qm_core::Status RecordingShell::create_tray_icon(TrayIconRequest icon) {
  // The icon's id is logged; the menu texts and tray are replaced only when no failure is
  // scripted.
  if (auto failure = record("create_tray_icon", "create_tray_icon " + icon.id)) return qm_core::fail(*failure);
  std::lock_guard lock(mutex_);
  // Separator entries carry no text and are skipped. Texts from an earlier icon whose ids are
  // absent from the new menu stay in the map.
  for (const auto& entry : icon.menu) {
    if (!entry.separator) menu_texts_[entry.id] = entry.text;
  }
  tray_ = std::move(icon);
  return {};
}

qm_core::Status RecordingShell::set_tray_tooltip(std::string_view icon_id, std::string_view tooltip) {
  std::string line = "tray_tooltip " + std::string(icon_id) + " " + std::string(tooltip);
  if (auto failure = record("set_tray_tooltip", std::move(line))) return qm_core::fail(*failure);
  std::lock_guard lock(mutex_);
  // Fails, after logging, when no icon was created or the id differs; the tooltip is kept only on
  // the matching icon.
  if (!tray_ || tray_->id != icon_id) return qm_core::fail("no tray icon " + std::string(icon_id));
  tray_->tooltip = std::string(tooltip);
  return {};
}

qm_core::Status RecordingShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
  std::string line = "menu_text " + std::string(item_id) + " " + std::string(text);
  if (auto failure = record("set_menu_item_text", std::move(line))) return qm_core::fail(*failure);
  std::lock_guard lock(mutex_);
  // Any item id is accepted, including one no menu holds.
  menu_texts_[std::string(item_id)] = std::string(text);
  return {};
}

qm_core::Status RecordingShell::notify(std::string_view title, std::string_view body) {
  std::string line = "notify " + std::string(title) + " | " + std::string(body);
  if (auto failure = record("notify", std::move(line))) return qm_core::fail(*failure);
  return {};
}

void RecordingShell::add_notification_click_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  click_handlers_.push_back(std::move(handler));
}

void RecordingShell::on_exit(std::function<void(int code)> hook) {
  std::lock_guard lock(mutex_);
  on_exit_ = std::move(hook);
}

// The hook is copied and run outside the lock, before the line and code are recorded, so it sees
// the exit not yet logged and may itself call the shell. The result of `record` is ignored, so a
// scripted "exit" failure does not stop the code from being appended.
void RecordingShell::request_exit(int code) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_exit_;
  }
  if (hook) hook(code);
  record("exit", "exit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
  changed_.notify_all();
}

}  // namespace qm_app::testing
