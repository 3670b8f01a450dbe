#include "qm-app/control/app_state.hpp"

#include <system_error>

#include "qm-app/platform/autostart.hpp"

namespace qm_app {

UpdateStatus update_info_snapshot(UpdateState& state) {
  std::lock_guard lock(state.update_mutex);
  return state.update;
}

void write_update_status(json::Writer& out, const UpdateStatus& status) {
  out.begin_object();
  out.key("version").string(status.version);
  out.key("installing").boolean(status.installing);
  out.key("error").string(status.error);
  out.end_object();
}

void ControllerEnd::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool ControllerEnd::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool ControllerEnd::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return finished_; });
}

std::string_view toggle_item_text(bool enabled) { return enabled ? "Turn off" : "Turn on"; }

void apply_settings(const AppHandle& app, const std::shared_ptr<AppState>& shared, const Settings& settings) {
  if (!app || !shared) return;
  Shell& shell = *app;
  AppState& state = *shared;
  std::function<void()> retitle;
  {
    std::lock_guard apply(state.apply_mutex);
    std::uint64_t seq = ++state.apply_count;

    {
      std::lock_guard lock(state.settings_mutex);
      state.settings = settings;
    }

    if (state.settings_path) save_settings(*state.settings_path, settings);

    update_launch_at_login(settings.launchAtLogin);

    // The text changes on the main thread; an older apply that reaches the main thread late leaves it.
    retitle = [app, shared, seq, text = std::string(toggle_item_text(settings.enabled))] {
      if (seq <= shared->toggle_text_seq) return;
      shared->toggle_text_seq = seq;
      (void)app->set_menu_item_text(shared->toggle_item, text);
    };
    if (shell.on_main_thread()) {
      retitle();
      retitle = nullptr;
    }

    std::lock_guard lock(state.controller_tx_mutex);
    (void)state.controller_tx.send(ControllerCommand::update_settings(settings));
  }
  // Waited for outside the lock, so the main thread can still apply a tray toggle meanwhile.
  if (retitle) (void)run_on_main_thread(shell, std::move(retitle));
}

void apply_settings(const AppHandle& app, const Settings& settings) {
  if (!app) return;
  apply_settings(app, app->app_state(), settings);
}

Settings settings_snapshot(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings;
}

}  // namespace qm_app
