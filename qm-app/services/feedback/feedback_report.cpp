/*
 * Turns a checked feedback request into a saved report folder and, when the build has an upload
 * address, an upload. submit_feedback trims and checks the request and gathers the machine texts.
 * When diagnostics are asked for, it builds diagnostics.txt and picks crash dumps through
 * collect_attachments. It then builds and limits the payload, and save_report prunes the reports
 * folder and writes message.json and the attachments into a fresh private folder. The live_*
 * functions assemble the running program's sources, upload hooks and data folder into the
 * ReportContext that the command passes in.
 */
#include "qm-app/services/feedback/feedback_report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "qm-app/commands/app_commands.hpp"
#include "qm-app/crash/crash_files.hpp"
#include "qm-app/platform/data_dir.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-app/support/json_tree.hpp"
#include "qm-app/support/rfc3339.hpp"
#include "qm-core/file_bytes.hpp"
#include "qm-core/file_write.hpp"
#include "qm-core/log.hpp"
#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view target = "Quellmark::feedback";
// Only the first two .dmp entries met in crash_files are considered, whether or not they get
// attached.
constexpr std::size_t dumps_considered = 2;


// Whether the entry is a folder this program made (not a link, whatever it points to).
bool is_report_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  auto status = entry.symlink_status(ec);
  // symlink_status, unlike status, does not follow a link, so a link to a folder never qualifies
  // and pruning cannot delete through it.
  return !ec && fs::is_directory(status) && entry.path().filename().native().starts_with("report-");
}

}  // namespace

std::vector<ReportAttachment> collect_attachments(std::string diagnostics,
                                                  const std::vector<fs::path>& crash_files) {
  std::vector<ReportAttachment> attachments;
  const std::uint64_t diagnostics_size = diagnostics.size();
  attachments.push_back({"diagnostics.txt", "text/plain", std::move(diagnostics)});
  // diagnostics.txt is attached even when it alone passes the budget, which then leaves nothing
  // for dumps. E.g. 1 MiB of diagnostics leaves 8 MiB; a 5 MiB dump leaves 3 MiB, and a second 4
  // MiB dump is logged as 4096 KB too large.
  std::uint64_t budget = diagnostics_size < attachment_budget ? attachment_budget - diagnostics_size : 0;

  std::size_t considered = 0;
  for (const auto& path : crash_files) {
    if (considered == dumps_considered) break;
    // Entries that are not dumps are skipped without using up one of the two places; a dump whose
    // stat fails still uses one.
    if (path.extension() != ".dmp") continue;
    ++considered;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= budget) {
      // The read is capped at the remaining budget, so a file that grew since the stat fails as
      // too large instead of overrunning it; the budget then drops by the bytes actually read.
      auto bytes = qm_core::read_file_bytes(path, budget, qm_core::FileLinks::Refuse);
      if (bytes) {
        budget -= bytes->size();
        attachments.push_back({qm_core::lossy_utf8(path.filename().native()), "application/octet-stream",
                               std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())});
        continue;
      }
      if (!bytes.error().too_large) continue;  // unreadable: skipped without a word
      // Re-stat so the warning gives the size the file has now.
      if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }
    qm_core::log::warn(target, "Crash dump {} ({} KB) too large to attach", qm_core::lossy_utf8(path.native()),
                       size / 1024);
  }
  return attachments;
}

std::string report_folder_name(std::string_view time_text) {
  std::string name = "report-";
  // A "/" would turn the name into a nested path; e.g. "12:30:05" becomes "12-30-05".
  for (char c : time_text) name += (c == ':' || c == '/') ? '-' : c;
  return name;
}

void prune_reports(const fs::path& reports, std::size_t keep) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(reports, ec);
  if (ec) return;
  // An error while iterating ends the scan; pruning goes on with the folders found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_report_folder(*it)) folders.push_back(it->path());
  }
  if (folders.size() <= keep) return;
  // Ascending name order; the first size − keep are removed, e.g. 12 folders with keep 9 lose i =
  // 0, 1, 2. Removal errors are ignored.
  std::ranges::sort(folders, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (std::size_t i = 0; i + keep < folders.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(folders[i], ignored);
  }
}

qm_core::Result<fs::path> save_report(const json::Value& payload, const std::vector<ReportAttachment>& attachments,
                                      const fs::path& data_folder) {
  fs::path reports = data_folder / "reports";
  std::error_code ec;
  // A link in place of the folder would take the report, and the pruning, somewhere else.
  if (fs::is_symlink(fs::symlink_status(reports, ec))) return qm_core::fail(std::string(reports_folder_is_link));
  // Keeping one fewer than reports_kept leaves room for the folder about to be made; pruning
  // happens even if the writes below fail. A missing reports folder is simply not pruned.
  prune_reports(reports, reports_kept - 1);
  fs::path folder = reports / report_folder_name(now_rfc3339());
  // Made absolute so the outcome names a full path; if that fails the relative path stays.
  if (auto absolute = fs::absolute(folder, ec); !ec) folder = absolute;
  if (auto made = create_private_folders(reports); !made) return qm_core::fail(made.error());
  if (auto made = create_private_folders(folder); !made) return qm_core::fail(made.error());
  // Each file is new (0600, never written through a link in its place). A folder that could not take every
  // file is removed: half a report is not one the user could send on.
  auto written = replace_file(folder / "message.json", json::write_sorted(payload, json::Writer::Style::Pretty));
  for (const auto& a : attachments) {
    if (!written) break;
    // A name is one plain component: anything that could climb out of the folder is not written.
    fs::path name(a.name);
    // A skipped name does not fail the save.
    if (a.name.empty() || name.has_parent_path() || a.name == "." || a.name == "..") continue;
    written = replace_file(folder / name, a.bytes);
  }
  if (!written) {
    remove_folder_quietly(folder);
    return qm_core::fail(written.error());
  }
  return folder;
}

DiagnosticsSources live_diagnostics_sources() {
  DiagnosticsSources sources;
  sources.machine = linux_machine_store();
  sources.logs = log_path(0).parent_path();
  sources.crash_files = recent_crash_dumps();
  sources.list_devices = []() -> qm_core::Result<DiagnosticsDevices> {
    auto list = list_audio_devices();
    if (!list) return qm_core::fail(list.error());
    DiagnosticsDevices devices;
    for (const auto& d : list->inputs) devices.microphones.push_back({d.name, d.isDefault, d.isSpeakers});
    for (const auto& d : list->outputs) devices.outputs.push_back({d.name, d.isDefault, d.isSpeakers});
    return devices;
  };
  sources.profile = process_env()("HOME");
  return sources;
}

UploadContext live_upload_context() {
  UploadContext context;
  context.url = feedback_url();
  context.send = http_upload_sender();
  // A new boundary is made from the clock each time the upload asks for one.
  context.boundary = [] { return multipart_boundary(std::chrono::system_clock::now()); };
  context.mark_crashes_seen = [] { mark_crashes_seen(); };
  return context;
}

ReportContext live_report_context() {
  ReportContext context;
  context.data_folder = data_dir();
  context.diagnostics = live_diagnostics_sources();
  // The system field and the diagnostics share one machine store.
  context.machine = context.diagnostics.machine;
  context.upload = live_upload_context();
  return context;
}

qm_core::Result<FeedbackOutcome> submit_feedback(const Request& request, const FeedbackTexts& texts,
                                                 const ReportContext& context) {
  Request trimmed = request;
  trimmed.title = std::string(trim_unicode_space(request.title));
  trimmed.description = std::string(trim_unicode_space(request.description));
  if (trimmed.title.empty() || trimmed.description.empty())
    return qm_core::fail(std::string("Add a title and a description."));
  // The e-mail is trimmed too and may end up empty, which build_payload then leaves out.
  if (request.email) trimmed.email = std::string(trim_unicode_space(*request.email));

  qm_core::log::info(target, "Submitting {} feedback (diagnostics: {})", feedback_kind_label(request.kind),
                     request.includeDiagnostics);

  SystemTexts system{windows_version(*context.machine), arch_text(*context.machine), cpu_name(*context.machine)};
  // The report's time is when it was written, before the diagnostics are gathered.
  const std::string timestamp = now_rfc3339();
  std::vector<ReportAttachment> attachments;
  std::optional<std::vector<std::string>> names;
  if (request.includeDiagnostics) {
    attachments =
        collect_attachments(build_diagnostics(texts, context.diagnostics), context.diagnostics.crash_files);
    // names lists diagnostics.txt and any attached dumps in attachment order; its presence is what
    // adds the diagnostics embed.
    names.emplace();
    for (const auto& a : attachments) names->push_back(a.name);
  }
  json::Value payload = build_payload(trimmed, system, timestamp, names);
  apply_length_limits(payload);

  FeedbackOutcome outcome;
  outcome.files.push_back("message.json");
  for (const auto& a : attachments) outcome.files.push_back(a.name);
  // The report is saved whether or not it can be sent.
  auto saved = save_report(payload, attachments, context.data_folder);
  if (saved) outcome.folder = *saved;
  // Without an upload address a saved report is the success; only a failed save fails the command.
  if (!context.upload.url) {
    // This build keeps the report for the user to send on by e-mail.
    if (!saved) {
      qm_core::log::warn(target, "Feedback isn't configured in this build and the report couldn't be saved: {}",
                         saved.error());
      return qm_core::fail(fmt::format("This build can't send reports, and this one couldn't be saved ({}).",
                                       saved.error()));
    }
    qm_core::log::warn(target, "Feedback isn't configured in this build; report saved to {}",
                       qm_core::lossy_utf8(saved->native()));
    return outcome;
  }
  // With an upload address a failed save is only logged, and post_report receives the save result
  // as it is.
  if (!saved) qm_core::log::warn(target, "The report couldn't be saved: {}", saved.error());
  if (auto sent = post_report(payload, attachments, saved, context.upload); !sent) return qm_core::fail(sent.error());
  // Only here is sent set, which makes the page's answer null.
  outcome.sent = true;
  return outcome;
}

}  // namespace qm_app
