#pragma once
// The orderly ends of the program: quitting (the page's `quit_app`, the tray's "Quit Quellmark") and
// closing for an update. Both stop the controller (which stops the audio session), wait for it and
// flush the log; a quit then asks the shell to exit with code 0, once.
#include <chrono>
#include <optional>
#include <thread>

#include "qm-app/control/shell.hpp"

namespace qm_app {

// The longest any ending waits for the controller to stop its session and end.
inline constexpr auto controller_stop_limit = std::chrono::seconds(5);

// Logs "Quitting", stops the controller and hands the rest to a short-lived thread: returns at once.
void quit_application(const AppHandle& app);

// Sends `Shutdown` to the controller and takes its thread out of the state; none when already taken.
std::optional<std::thread> stop_controller(const AppHandle& app);

// Waits (bounded) for the controller to end, flushes the log and asks the shell to exit with code 0 —
// the first time only. A quit that finds no thread waits on the same end as the one that did.
void finish_quit(const AppHandle& app, std::optional<std::thread> controller);

// Before an update is installed: logs "Closing for the update", writes the update-reopen marker, stops
// the controller and waits for its end (bounded), flushes the log. Returns; the updater exits.
void prepare_exit_for_update(const AppHandle& app);

}  // namespace qm_app
