#pragma once
// The update notice of an installed copy: the thread "qm-updates" checks for an update at once and then
// an hour after each pass, and announces a new version with a desktop notification unless the window is
// on screen (visible and focused), where the page shows its own notice. Each version is decided on once.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "qm-app/control/app_state.hpp"
#include "qm-app/control/shell.hpp"

namespace qm_app {

inline constexpr std::chrono::seconds update_check_period{3600};

// One check for an update (blocking); it fills the update record and logs its own outcome.
using UpdateCheck = std::function<void(const AppHandle& app)>;
// Sleeps for the period; false ends the notifier (the program's own sleep never does).
using UpdateSleep = std::function<bool(std::chrono::seconds period)>;

// The check used until the update service is built in: it finds nothing and changes nothing.
void check_for_nothing(const AppHandle& app);

// Whether the window "main" is on screen: it exists, is visible and is focused; a failed question
// counts as not on screen.
bool update_notice_on_screen(Shell& shell);

// One pass after the check: the version last decided on afterwards.
std::optional<std::string> update_notice_pass(Shell& shell, UpdateState& update,
                                              std::optional<std::string> last_notified);

// The body of "qm-updates": passes until `sleep` answers false (never, in the program).
void run_update_notifier(const AppHandle& app, const UpdateCheck& check, const UpdateSleep& sleep);

}  // namespace qm_app
