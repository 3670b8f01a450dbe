#pragma once
// The page's `send_feedback` command: reads the request, renders the settings and the status under the
// state's locks, and runs the report (`submit_feedback`) on the pool for blocking work. It answers null
// for a delivered report, where the report was kept when this build cannot send it, or fails with the
// report's sentence for the user.
#include <functional>
#include <string_view>

#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/control/app_state.hpp"
#include "qm-app/services/feedback/feedback_report.hpp"

namespace qm_app {

// The answer (and the failure reported) when the report's blocking work fails inside.
inline constexpr std::string_view feedback_task_failed = "The feedback task failed";

// null when sent; otherwise {"savedTo": the folder, "files": [its files]}.
std::string feedback_answer_json(const FeedbackOutcome& outcome);

// The settings as "settings.json" holds them and the status as pretty JSON, rendered under the settings
// lock and then the status lock.
FeedbackTexts render_feedback_texts(AppState& state);

// The command's body with the report context it uses (tests give their own).
CommandResult send_feedback(const AppHandle& app, const json::Object& args, const ReportContext& context);

// Registers `send_feedback`; `context` gives the report's context for each call (the running
// program's by default).
void register_feedback_commands(CommandDispatcher& dispatcher,
                                std::function<ReportContext()> context = live_report_context);

}  // namespace qm_app
