/*
 * Runs the update notifier. Each pass runs the check, then compares the found version with the
 * last one decided on. A new version is either logged as shown by the on-screen window or
 * announced with a desktop notification. run_update_notifier carries last_notified from pass to
 * pass, so each version is decided once.
 */
#include "qm-app/update_notice.hpp"

#include <fmt/format.h>

#include "qm-core/log.hpp"

namespace qm_app {
namespace {
constexpr std::string_view log_target = "Quellmark::app";
}  // namespace

void check_for_nothing(const AppHandle&) {}

bool update_notice_on_screen(Shell& shell) {
  if (!shell.has_window(main_window_label)) return false;
  auto visible = shell.is_visible(main_window_label);
  // An empty result from a failed is_visible counts as not on screen, the same as false.
  if (!visible || !*visible) return false;
  auto focused = shell.is_focused(main_window_label);
  return focused && *focused;
}

std::optional<std::string> update_notice_pass(Shell& shell, UpdateState& update,
                                              std::optional<std::string> last_notified) {
  std::optional<std::string> version = update_info_snapshot(update).version;
  // With no version, or the same one, last_notified comes back unchanged, so a version that goes
  // and returns is not decided again.
  if (!version || version == last_notified) return last_notified;
  if (update_notice_on_screen(shell)) {
    qm_core::log::info(log_target, "Update notice is on screen; no notification needed");
  } else {
    qm_core::log::info(log_target, "Notifying about update {}", *version);
    auto shown = shell.notify(fmt::format("Quellmark {} is available", *version), "Open Quellmark to update.");
    if (!shown) qm_core::log::warn(log_target, "Update notification failed: {}", shown.error());
  }
  // This is returned even when notify failed, so a failure is not retried.
  return version;
}

void run_update_notifier(const AppHandle& app, const UpdateCheck& check, const UpdateSleep& sleep) {
  std::optional<std::string> last_notified;
  for (;;) {
    if (check) check(app);
    // If the app has no state, the pass is skipped and last_notified is kept.
    if (auto state = app->app_state()) last_notified = update_notice_pass(*app, *state->update_state, std::move(last_notified));
    if (!sleep(update_check_period)) return;
  }
}

}  // namespace qm_app
