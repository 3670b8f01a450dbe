#pragma once
// The one application state of the process, reached from every command and handler through the shell,
// and the two operations that belong to it: `apply_settings` and `update_info_snapshot`.
//
// Lock order: `settings_mutex`, then the status mutex (`SharedStatus::mutex`), then
// `UpdateState::update_mutex`, then `UpdateState::pending_mutex`; released in the reverse order.
// `controller_tx_mutex` and `controller_mutex` are taken alone, never while another of these is held.
// The two `LatestWork` records take their own mutex alone, and never hold it while their work runs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qm-app/control/controller_channel.hpp"
#include "qm-app/control/settings.hpp"
#include "qm-app/control/shell.hpp"
#include "qm-app/control/status.hpp"

namespace qm_app {

// The update record the page sees.
struct UpdateStatus {
  std::optional<std::string> version;  // the update offered by the last successful check
  bool installing = false;             // from the start of an installation until it fails
  std::optional<std::string> error;    // the user text of the last failed installation

  bool operator==(const UpdateStatus&) const = default;
};

// The release the updater found; defined by the update module.
struct PendingUpdate;

// The update record of the process, shared by the update-notice thread and the command tasks.
struct UpdateState {
  std::mutex update_mutex;
  UpdateStatus update;
  // The error came from the run before this one (its update failed after it had closed): it stays shown
  // through later checks until the user tries again. Under `update_mutex`.
  bool error_from_last_run = false;
  std::mutex pending_mutex;
  std::shared_ptr<PendingUpdate> pending_update;  // the one found by the last successful check
};

// Copies the update record under its lock.
UpdateStatus update_info_snapshot(UpdateState& state);

// "version", "installing", "error", in that order.
void write_update_status(json::Writer& out, const UpdateStatus& status);

// The end of one controller thread, shared by everyone who waits for it: set once by the thread as its
// very last step, so a second quit waits on the same completion as the first. Every start of a
// controller has an end of its own.
class ControllerEnd {
 public:
  void finish();
  bool finished() const;
  // True when the end came within the timeout.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

// Work numbered in the order of its requests (a file to write, say) where only the newest request's
// result matters: a request that a newer one has overtaken is skipped, and a request that comes while
// another caller's work runs is left to that caller, which runs the newest one waiting when it is done.
// So no caller ever waits for another caller's work.
class LatestWork {
 public:
  void run(std::uint64_t seq, std::function<void()> work);

 private:
  std::mutex mutex_;
  bool busy_ = false;
  std::uint64_t done_ = 0;
  std::uint64_t pending_seq_ = 0;
  std::function<void()> pending_;
};

struct AppState {
  std::mutex settings_mutex;
  Settings settings;

  std::optional<std::filesystem::path> settings_path;
  // For the page, under settings_mutex: the settings file found at start could not be used, so the
  // defaults are in use (shown until the user dismisses it); why the newest save failed (until one works).
  std::optional<std::string> settings_reset;
  std::optional<std::string> settings_save_error;
  // The unusable file could not be moved aside at start: each save tries first, and never writes over it.
  std::atomic<bool> damaged_settings_in_place{false};
  std::optional<std::filesystem::path> tutorial_marker;
  std::optional<std::filesystem::path> update_reopen_marker;

  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();

  // The id of the tray menu item whose text follows `enabled`.
  std::string toggle_item = "toggle";

  std::shared_ptr<UpdateState> update_state = std::make_shared<UpdateState>();

  std::mutex controller_tx_mutex;
  CommandSender controller_tx;

  // The thread of the controller started last and its end; both replaced together by each start. The
  // thread is taken out by `stop_controller`, the end stays for every later quit to wait on.
  std::mutex controller_mutex;
  std::optional<std::thread> controller_thread;
  std::shared_ptr<ControllerEnd> controller_end = std::make_shared<ControllerEnd>();

  // Start at login for the running program (`update_launch_at_login`; the setup step may give another).
  std::function<void(bool enabled)> launch_at_login;

  // `apply_settings` numbers its calls; each step takes a call's record only when no newer call has
  // passed that step yet, so the stored record, the file, the start-at-login entry, the item's text and
  // the controller's copy all end with the newest call's record, without a lock across the sequence.
  std::atomic<std::uint64_t> apply_count{0};
  std::uint64_t stored_seq = 0;       // under settings_mutex
  LatestWork settings_file;
  LatestWork launch_entry;
  std::uint64_t toggle_text_seq = 0;  // on the main thread only
  std::uint64_t sent_seq = 0;         // under controller_tx_mutex

  // Set by the first exit request, so the process is asked to end once.
  std::atomic<bool> exit_requested{false};
};

// "Turn off" while suppression is on, "Turn on" while it is off.
std::string_view toggle_item_text(bool enabled);

// Replaces the stored settings, writes "settings.json", applies start at login, retitles the tray item
// and hands the record to the controller, in that order. Reports nothing. Overlapping calls end with
// the newest call's record everywhere; a call never waits for another call's file writes (a write that
// is under way takes the newer record after its own).
void apply_settings(const AppHandle& app, const std::shared_ptr<AppState>& state, const Settings& settings);
// The same for the state the shell keeps; nothing happens before the state is stored.
void apply_settings(const AppHandle& app, const Settings& settings);

// Copies of the settings and the status under their locks, in the lock order.
Settings settings_snapshot(AppState& state);

// The end of the controller started last, under `controller_mutex`.
std::shared_ptr<ControllerEnd> current_controller_end(AppState& state);

}  // namespace qm_app
