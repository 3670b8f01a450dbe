/*
 * Implements the operations on the shared application state. These are copies taken under their
 * locks, the ControllerEnd completion flag, LatestWork's newest-wins runner, and apply_settings.
 * apply_settings numbers each call and passes the record through the stored copy, the settings
 * file, the start-at-login entry, the tray item's text and the controller channel. Each step
 * compares the call's number with the last one that passed that step.
 */
#include "qm-app/control/app_state.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qm-app/platform/autostart.hpp"
#include "qm-core/log.hpp"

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
  // Notified after the lock is released. Waiters re-check `finished_` under the mutex, so they
  // cannot miss a flag set before they started waiting.
  cv_.notify_all();
}

bool ControllerEnd::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool ControllerEnd::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate covers both a finish that came before the wait and spurious wakeups.
  return cv_.wait_for(lock, timeout, [this] { return finished_; });
}

std::string_view toggle_item_text(bool enabled) { return enabled ? "Turn off" : "Turn on"; }

void LatestWork::run(std::uint64_t seq, std::function<void()> work) {
  std::unique_lock lock(mutex_);
  // Dropped if a newer request is already done or waiting. For example, with `done_` at 3, run(2)
  // returns at once.
  if (seq <= done_ || seq <= pending_seq_) return;
  // Another caller is running work, so this request replaces any older waiting one and is left for
  // that caller to run.
  if (busy_) {
    pending_seq_ = seq;
    pending_ = std::move(work);
    return;
  }
  busy_ = true;
  // Waiting work that the work just run overtook: it is dropped, and let go only after the lock, since
  // what it holds may own this record.
  std::function<void()> overtaken;
  // Runs each request without the lock, then records it as done. If a newer request arrived
  // meanwhile, the loop takes it; otherwise it stops.
  for (;;) {
    lock.unlock();
    work();
    // Clearing the function here destroys its captures while the lock is not held.
    work = nullptr;
    lock.lock();
    done_ = std::max(done_, seq);
    if (pending_seq_ <= done_) {
      overtaken = std::exchange(pending_, nullptr);
      break;
    }
    seq = pending_seq_;
    work = std::exchange(pending_, nullptr);
  }
  busy_ = false;
  lock.unlock();
}

namespace {

constexpr std::string_view app_state_log_target = "Quellmark::app";

// The file that could not be read at start is moved aside before anything is written in its place.
qm_core::Status save_settings_keeping_damaged(AppState& state, const std::filesystem::path& path,
                                              const Settings& settings) {
  // The unreadable file is moved aside before the first write, so the save never overwrites it.
  if (state.damaged_settings_in_place) {
    auto kept = keep_damaged_settings(path);
    // Gone since: nothing to keep.
    std::error_code ec;
    // Failing to move the file counts only if something is still at the path; if it has gone, the
    // save goes ahead.
    if (!kept && std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return qm_core::fail(fmt::format("the unreadable settings file could not be moved aside: {}", kept.error()));
    if (kept) qm_core::log::warn(app_state_log_target, "The unreadable settings file was kept as {}", kept->string());
    // Cleared only after the file was kept or found gone. On the early return above it stays set,
    // so the next save tries again.
    state.damaged_settings_in_place = false;
  }
  return save_settings(path, settings);
}

}  // namespace

void apply_settings(const AppHandle& app, const std::shared_ptr<AppState>& shared, const Settings& settings) {
  if (!app || !shared) return;
  Shell& shell = *app;
  AppState& state = *shared;
  // The atomic increment gives each call a unique number, in the order the calls began.
  const std::uint64_t seq = ++state.apply_count;

  {
    std::lock_guard lock(state.settings_mutex);
    // A call that reaches this point after a newer one leaves the newer record stored.
    if (seq > state.stored_seq) {
      state.stored_seq = seq;
      state.settings = settings;
    }
  }

  if (state.settings_path) {
    // The queued write holds only a weak pointer; if the state is gone by the time the write runs,
    // it does nothing.
    std::weak_ptr<AppState> weak = shared;
    state.settings_file.run(seq, [weak, path = *state.settings_path, settings] {
      auto target = weak.lock();
      if (!target) return;
      auto saved = save_settings_keeping_damaged(*target, path, settings);
      if (!saved) qm_core::log::warn(app_state_log_target, "The settings could not be saved: {}", saved.error());
      // The outcome is recorded under `settings_mutex` for the page. A success clears an earlier
      // error.
      std::lock_guard lock(target->settings_mutex);
      if (saved) target->settings_save_error.reset();
      else target->settings_save_error = saved.error();
    });
  }

  // Uses the state's own `launch_at_login` function when one is set, and the platform entry
  // otherwise.
  state.launch_entry.run(seq, [shared, enabled = settings.launchAtLogin] {
    if (shared->launch_at_login) shared->launch_at_login(enabled);
    else update_launch_at_login(enabled);
  });

  // The text changes on the main thread; an older apply that reaches the main thread late leaves it.
  auto retitle = [app, shared, seq, text = std::string(toggle_item_text(settings.enabled))] {
    // `toggle_text_seq` is touched only on the main thread, so it needs no lock. A late, older
    // apply leaves the newer text in place.
    if (seq <= shared->toggle_text_seq) return;
    shared->toggle_text_seq = seq;
    (void)app->set_menu_item_text(shared->toggle_item, text);
  };
  if (shell.on_main_thread()) retitle();
  else (void)run_on_main_thread(shell, std::move(retitle));

  std::lock_guard lock(state.controller_tx_mutex);
  // The check and the send share the lock, so the controller receives records in increasing order
  // and never an older one after a newer one.
  if (seq > state.sent_seq) {
    state.sent_seq = seq;
    (void)state.controller_tx.send(ControllerCommand::update_settings(settings));
  }
}

void apply_settings(const AppHandle& app, const Settings& settings) {
  if (!app) return;
  // Reaches the state through the shell; the overload above returns at once while that pointer is
  // still null.
  apply_settings(app, app->app_state(), settings);
}

std::shared_ptr<ControllerEnd> current_controller_end(AppState& state) {
  std::lock_guard lock(state.controller_mutex);
  return state.controller_end;
}

Settings settings_snapshot(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings;
}

}  // namespace qm_app
