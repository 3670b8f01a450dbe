#pragma once
// A feedback report from the page's form: checked, built into the webhook's message with the
// diagnostics file and recent crash dumps when asked for, saved in a folder of its own under "reports"
// in the data folder (the ten newest remain) and handed to the upload.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/services/feedback/diagnostics.hpp"
#include "qm-app/services/feedback/feedback_payload.hpp"
#include "qm-app/services/feedback/feedback_request.hpp"
#include "qm-app/services/feedback/upload/feedback_upload.hpp"
#include "qm-app/support/json.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

inline constexpr std::uint64_t attachment_budget = 9437184;  // 9 MiB, the diagnostics file counted
inline constexpr std::size_t reports_kept = 10;

// Everything a report reads from outside; `live_report_context` gives the running program's.
struct ReportContext {
  std::filesystem::path data_folder;
  std::shared_ptr<const MachineStore> machine;  // the system field's texts
  DiagnosticsSources diagnostics;               // its crash_files also give the dumps
  UploadContext upload;
};

ReportContext live_report_context();

// "diagnostics.txt" and at most two of the newest ".dmp" files among `crash_files` that fit into what
// the budget leaves; a dump that doesn't fit is logged and left out, one that can't be read skipped.
std::vector<ReportAttachment> collect_attachments(std::string diagnostics,
                                                  const std::vector<std::filesystem::path>& crash_files);

// "report-" and the time text with every ":" (and any "/") as "-".
std::string report_folder_name(std::string_view time_text);

// Removes the oldest of the program's own report folders in `reports` (real folders named "report-…",
// never links or other entries) until at most `keep` remain.
void prune_reports(const std::filesystem::path& reports, std::size_t keep);

inline constexpr std::string_view reports_folder_is_link = "the reports folder is a link";

// Prunes "reports" to make room, writes the new folder with "message.json" and the attachments, and
// gives its full path; or why it could not (a "reports" that is a link is refused). A folder that could
// not take every file is removed again.
qm_core::Result<std::filesystem::path> save_report(const json::Value& payload,
                                                   const std::vector<ReportAttachment>& attachments,
                                                   const std::filesystem::path& data_folder);

// Where a report went: delivered, or, in a build that cannot send, kept for the user to e-mail.
struct FeedbackOutcome {
  bool sent = false;
  std::filesystem::path folder;    // the saved folder; empty when it could not be saved
  std::vector<std::string> files;  // the report's files: "message.json", then the attachments
};

// The outcome, or a sentence for the user that says whether and where the report was saved.
qm_core::Result<FeedbackOutcome> submit_feedback(const Request& request, const FeedbackTexts& texts,
                                                 const ReportContext& context);

}  // namespace qm_app
