#pragma once
// Telling the user why a start ended before the program's window exists. A start from the desktop's menu
// shows no standard error, so the text goes to a desktop notification, or, where no notification
// service answers, to a small dialog.
#include <string_view>

#include "qm-core/result.hpp"

namespace qm_app {

// Shows the notification (returns once the service took it), or the dialog (returns once the user has
// closed it). Runs on the calling thread, in a process that has no shell; fails when neither can be shown.
qm_core::Status show_start_notice(std::string_view title, std::string_view body);

}  // namespace qm_app
