/*
 * Ends the program in order: a Shutdown command goes through the controller's channel, the
 * controller thread is taken out of the shared state, and a bounded wait on the controller's end
 * signal decides whether that thread is joined or detached. Quitting does the waiting on a
 * separate thread and then asks the shell to exit, once, guarded by an atomic flag; closing for an
 * update waits on the caller's thread and does not exit.
 */
#include "qm-app/control/shutdown.hpp"

#include <filesystem>
#include <system_error>

#include "qm-app/control/app_state.hpp"
#include "qm-core/fatal.hpp"
#include "qm-core/file_write.hpp"
#include "qm-core/log.hpp"
#include "qm-core/thread.hpp"

namespace qm_app {

namespace {

constexpr std::string_view target = "Quellmark::app";

// Waits for the controller's end, at most the limit; joins the thread when it has ended.
void await_controller(AppState& state, std::optional<std::thread> controller) {
  // The wait is on the controller's end signal in the state, not on the thread, so a caller that
  // got no thread still waits for the same end.
  bool ended = current_controller_end(state)->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(controller_stop_limit));
  if (!ended) qm_core::log::warn(target, "The audio controller did not stop in time; going on without it");
  if (controller && controller->joinable()) {
    // A thread that did not end is detached, so destroying the std::thread does not terminate the
    // process.
    if (ended) controller->join();
    else controller->detach();
  }
}

}  // namespace

std::optional<std::thread> stop_controller(const AppHandle& app) {
  auto state = app ? app->app_state() : nullptr;
  if (!state) return std::nullopt;
  {
    std::lock_guard lock(state->controller_tx_mutex);
    (void)state->controller_tx.send(ControllerCommand::shutdown());
  }
  std::lock_guard lock(state->controller_mutex);
  std::optional<std::thread> handle = std::move(state->controller_thread);
  // Moving out of an optional leaves it holding an empty thread; reset marks it taken, so a second
  // call returns none.
  state->controller_thread.reset();
  return handle;
}

void finish_quit(const AppHandle& app, std::optional<std::thread> controller) {
  auto state = app ? app->app_state() : nullptr;
  if (state) await_controller(*state, std::move(controller));
  qm_core::log::flush();
  // exchange returns the old flag, so only the first finisher requests the exit; without a state
  // the request is always made.
  if (state && state->exit_requested.exchange(true)) return;
  if (app) app->request_exit(0);
}

void quit_application(const AppHandle& app) {
  qm_core::log::info(target, "Quitting");
  // Held in a shared_ptr so the lambda stays copyable while it carries the move-only thread
  // handle.
  auto controller = std::make_shared<std::optional<std::thread>>(stop_controller(app));
  auto started = qm_core::start_thread("qm-quit", [app, controller] { finish_quit(app, std::move(*controller)); });
  if (started) {
    started->detach();
    return;
  }
  qm_core::report_failure("cannot start the quit thread: " + started.error());
  // Quitting must still happen; finish it here.
  finish_quit(app, std::move(*controller));
}

void prepare_exit_for_update(const AppHandle& app) {
  qm_core::log::info(target, "Closing for the update");
  auto state = app ? app->app_state() : nullptr;
  if (state && state->update_reopen_marker) {
    std::error_code ignored;
    std::filesystem::create_directories(state->update_reopen_marker->parent_path(), ignored);
    (void)replace_file(*state->update_reopen_marker, "");
  }
  std::optional<std::thread> controller = stop_controller(app);
  if (state) await_controller(*state, std::move(controller));
  qm_core::log::flush();
}

}  // namespace qm_app
