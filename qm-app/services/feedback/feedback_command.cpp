/*
 * Runs the page's send_feedback command on the dispatcher's blocking pool. The handler reads the
 * request, takes the state, renders the settings and status texts under their locks, and passes
 * them to submit_feedback with a report context made for that call. It turns the outcome into the
 * page's JSON answer. Any exception escaping that path is caught in the handler, so the page still
 * gets a result.
 */
#include "qm-app/services/feedback/feedback_command.hpp"

#include <exception>

#include "qm-app/control/settings.hpp"
#include "qm-core/fatal.hpp"
#include "qm-app/control/status.hpp"
#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {
constexpr std::string_view command_name = "send_feedback";

// A report that fails inside goes to the failure hook, and the page still gets an answer.
CommandResult report_task_failure(std::string_view what) {
  // The exception text goes only to the failure hook; the page sees just the fixed sentence.
  qm_core::report_failure(std::string(feedback_task_failed) + ": " + std::string(what));
  return qm_core::fail(std::string(feedback_task_failed));
}
}  // namespace

std::string feedback_answer_json(const FeedbackOutcome& outcome) {
  // A delivered report answers JSON null; only a report kept on disk needs its folder and file
  // names shown.
  if (outcome.sent) return std::string(json_null);
  json::Writer out(json::Writer::Style::Compact);
  out.begin_object();
  // Native path bytes need not be UTF-8, hence the lossy conversion before they enter the JSON.
  out.key("savedTo").string(qm_core::lossy_utf8(outcome.folder.native()));
  out.key("files").begin_array();
  for (const auto& name : outcome.files) out.element().string(name);
  out.end_array();
  out.end_object();
  return out.take();
}

FeedbackTexts render_feedback_texts(AppState& state) {
  FeedbackTexts texts;
  // The settings lock is taken first and stays held while the status lock is taken; both are
  // released only on return, in reverse order.
  std::lock_guard settings_lock(state.settings_mutex);
  texts.settings = write_settings_json(state.settings);
  std::lock_guard status_lock(state.status->mutex);
  texts.status = status_pretty_json(state.status->status);
  return texts;
}

CommandResult send_feedback(const AppHandle& app, const json::Object& args, const ReportContext& context) {
  auto arg = required_arg(command_name, args, "request");
  if (!arg) return qm_core::fail(arg.error());
  auto request = read_request(**arg);
  if (!request) return qm_core::fail(invalid_args("request", command_name, request.error()));
  auto state = require_state(app, command_name);
  if (!state) return qm_core::fail(state.error());
  FeedbackTexts texts = render_feedback_texts(**state);
  auto outcome = submit_feedback(*request, texts, context);
  if (!outcome) return qm_core::fail(outcome.error());
  return feedback_answer_json(*outcome);
}

void register_feedback_commands(CommandDispatcher& dispatcher, std::function<ReportContext()> context) {
  dispatcher.add(
      std::string(command_name),
      [context = std::move(context)](const AppHandle& app, const json::Object& args) -> CommandResult {
        try {
          // context() is called on every invocation, so each report reads its sources as they are
          // at that moment rather than at registration.
          return send_feedback(app, args, context());
        } catch (const std::exception& e) {
          return report_task_failure(e.what());
        } catch (...) {
          return report_task_failure("unknown exception");
        }
      },
      CommandDispatcher::Pool::Blocking);
}

}  // namespace qm_app
