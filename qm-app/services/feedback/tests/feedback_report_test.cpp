#include "qm-app/services/feedback/feedback_report.hpp"

#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qm-app/support/json_tree.hpp"
#include "qm-core/log.hpp"
#include "qm-app/services/feedback/tests/feedback_test_context.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TestFolder;
using testing::write_text;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class FeedbackReport : public ::testing::Test {
 protected:
  TestFolder folder;
  std::shared_ptr<testing::RecordedUploads> uploads = std::make_shared<testing::RecordedUploads>();
  ReportContext context = testing::test_report_context(folder.path(), uploads);
  const std::vector<UploadPost>& posts = uploads->posts;
  int& marked = uploads->marked;
  qm_core::log::ScopedCapture log;

  fs::path reports() const { return folder / "data/reports"; }
};

TEST_F(FeedbackReport, BlankTitleOrDescriptionIsRefusedWithoutAFolder) {
  for (auto [title, description] : {std::pair{" \t\u3000", "d"}, std::pair{"t", "\n\n"}}) {
    auto r = submit_feedback({FeedbackKind::Bug, title, description, std::nullopt, true}, {}, context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Add a title and a description.");
  }
  EXPECT_FALSE(fs::exists(reports()));
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(log.sink().lines().empty());
}

TEST_F(FeedbackReport, WithoutDiagnosticsSendsJsonAndSavesOnlyTheMessage) {
  auto r = submit_feedback({FeedbackKind::Feature, "  Dark mode ", " please\n", "   ", false}, {}, context);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(log.sink().contains(qm_core::log::Level::Info, "Submitting Feature Request feedback (diagnostics: false)"));
  EXPECT_TRUE(log.sink().contains(qm_core::log::Level::Info, "Feedback sent"));
  EXPECT_EQ(marked, 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "application/json");
  EXPECT_TRUE(posts[0].body.starts_with(R"({"embeds":[{"color":5164484,"description":"please","fields":[{"inline":false,)"));
  EXPECT_NE(posts[0].body.find(R"("thread_name":"Feature Request (Linux): Dark mode","username":"Quellmark Feedback"})"),
            std::string::npos);

  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->files, std::vector<std::string>{"message.json"});
  const fs::path& saved_folder = r->folder;
  ASSERT_TRUE(saved_folder.is_absolute());
  EXPECT_EQ(saved_folder.parent_path(), fs::absolute(reports()));
  EXPECT_TRUE(saved_folder.filename().string().starts_with("report-"));
  EXPECT_EQ(saved_folder.filename().string().find(':'), std::string::npos);
  EXPECT_EQ(entries(saved_folder), std::vector<std::string>{"message.json"});
  std::string message = read_text(saved_folder / "message.json");
  EXPECT_TRUE(message.ends_with("}"));
  auto saved = json::parse(message);
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::write_sorted(*saved, json::Writer::Style::Compact), posts[0].body);
  auto embeds = message.find("\n  \"embeds\""), thread = message.find("\n  \"thread_name\""),
       user = message.find("\n  \"username\"");
  EXPECT_LT(embeds, thread);
  EXPECT_LT(thread, user);
}

TEST_F(FeedbackReport, WithDiagnosticsAttachesTheTextAndTheTwoNewestDumps) {
  fs::path crashes = folder / "data/crashes";
  fs::create_directories(crashes);
  std::vector<fs::path> crash_files;
  for (const char* name : {"panic-9.txt", "crash-3.dmp", "crash-2.dmp", "crash-1.dmp"}) {
    crash_files.push_back(crashes / name);
    write_text(crash_files.back(), std::string("bytes of ") + name);
  }
  context.diagnostics.crash_files = crash_files;
  uploads->answer = 500;
  auto r = submit_feedback({FeedbackKind::Bug, "t", "d", " a@b.c ", true}, {"{}", "{}"}, context);
  ASSERT_FALSE(r);
  fs::path saved = *fs::directory_iterator(reports());
  EXPECT_EQ(r.error(), "The report couldn't be sent (server error 500). It was saved to " + saved.string() + ".");
  EXPECT_EQ(marked, 0);
  EXPECT_EQ(entries(saved), (std::vector<std::string>{"crash-2.dmp", "crash-3.dmp", "diagnostics.txt", "message.json"}));
  EXPECT_EQ(read_text(saved / "crash-3.dmp"), "bytes of crash-3.dmp");
  EXPECT_NE(read_text(saved / "diagnostics.txt").find("=== panic-9.txt ===\nbytes of panic-9.txt"), std::string::npos);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "multipart/form-data; boundary=quellmark-b0");
  const std::string& body = posts[0].body;
  EXPECT_NE(body.find(R"("description":"Attached: diagnostics.txt, crash-3.dmp, crash-2.dmp")"), std::string::npos);
  EXPECT_NE(body.find(R"({"inline":true,"name":"Contact Email","value":"a@b.c"})"), std::string::npos);
  EXPECT_LT(body.find("name=\"files[0]\"; filename=\"diagnostics.txt\""),
            body.find("name=\"files[1]\"; filename=\"crash-3.dmp\"\r\nContent-Type: application/octet-stream"));
  EXPECT_NE(body.find("name=\"files[2]\"; filename=\"crash-2.dmp\""), std::string::npos);
  EXPECT_TRUE(body.ends_with("--quellmark-b0--\r\n"));
}

// An RFC 3339 time with its fraction padded to nine digits, so that two of them compare as texts.
std::string comparable_time(std::string text) {
  if (!text.ends_with('Z')) return text;
  text.pop_back();
  auto dot = text.find('.');
  if (dot == std::string::npos) text += '.', dot = text.size() - 1;
  text.append(dot + 10 - text.size(), '0');
  return text;
}

TEST_F(FeedbackReport, TheReportTimeIsTakenBeforeTheDiagnostics) {
  ASSERT_TRUE(submit_feedback({FeedbackKind::Bug, "t", "d", std::nullopt, true}, {}, context));
  fs::path saved = *fs::directory_iterator(reports());
  auto message = json::parse(read_text(saved / "message.json"));
  ASSERT_TRUE(message);
  auto* embeds = json::find_member(*message, "embeds");
  auto* list = embeds ? std::get_if<json::Array>(&embeds->data) : nullptr;
  ASSERT_TRUE(list && !list->empty());
  auto* timestamp = json::find_member(list->front(), "timestamp");
  ASSERT_TRUE(timestamp && timestamp->as_string());
  std::string diagnostics = read_text(saved / "diagnostics.txt");
  auto at = diagnostics.find("\nReport time: ");
  ASSERT_NE(at, std::string::npos);
  at += 14;
  std::string report_time = diagnostics.substr(at, diagnostics.find('\n', at) - at);
  ASSERT_FALSE(timestamp->as_string()->empty());
  EXPECT_LE(comparable_time(*timestamp->as_string()), comparable_time(report_time));
}

TEST_F(FeedbackReport, DumpsWithinTheBudgetOnly) {
  fs::path crashes = folder / "crashes";
  fs::create_directories(crashes);
  const std::string diagnostics(1000, 'd');
  const std::uint64_t budget = attachment_budget - diagnostics.size();

  // A sparse 4 GiB dump is refused from its size, never read; the next one is still considered.
  fs::path huge = crashes / "crash-9.dmp";
  { std::ofstream(huge).put('x'); }
  fs::resize_file(huge, 4ull << 30);
  fs::path fits = crashes / "crash-8.dmp";
  write_text(fits, std::string(budget, 'f'));
  fs::path third = crashes / "crash-7.dmp";
  write_text(third, "never read");
  auto attachments = collect_attachments(diagnostics, {huge, crashes / "panic-1.txt", fits, third});
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].name, "diagnostics.txt");
  EXPECT_EQ(attachments[0].content_type, "text/plain");
  EXPECT_EQ(attachments[1].name, "crash-8.dmp");
  EXPECT_EQ(attachments[1].content_type, "application/octet-stream");
  EXPECT_EQ(attachments[1].bytes.size(), budget);
  EXPECT_TRUE(log.sink().contains(qm_core::log::Level::Warn,
                                  "Crash dump " + huge.string() + " (4194304 KB) too large to attach"));

  // Once the first dump has taken the budget, one byte more does not fit; a missing dump is skipped quietly.
  log.sink().clear();
  write_text(third, "x");
  attachments = collect_attachments(diagnostics, {fits, third, crashes / "crash-0.dmp"});
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_TRUE(log.sink().contains(qm_core::log::Level::Warn, "Crash dump " + third.string() + " (0 KB) too large to attach"));
  attachments = collect_attachments(diagnostics, {crashes / "crash-0.dmp", third});
  EXPECT_EQ(attachments.size(), 2u);
  EXPECT_EQ(log.sink().lines().size(), 1u);

  // A diagnostics text over the whole budget leaves none for dumps.
  attachments = collect_attachments(std::string(attachment_budget + 1, 'd'), {third});
  EXPECT_EQ(attachments.size(), 1u);
}

TEST_F(FeedbackReport, PruningTouchesOnlyTheProgramsOwnFolders) {
  fs::create_directories(reports());
  for (int i = 0; i < 10; ++i) fs::create_directories(reports() / ("report-2026-01-0" + std::to_string(i)));
  write_text(reports() / "report-2026-01-00" / "message.json", "{}");
  write_text(reports() / "a-users-notes.txt", "keep me");
  fs::create_directories(reports() / "0-foreign");
  fs::path outside = folder / "outside";
  fs::create_directories(outside);
  write_text(outside / "precious", "keep me too");
  fs::create_directory_symlink(outside, reports() / "report-0000-link");

  auto r = submit_feedback({FeedbackKind::General, "t", "d", std::nullopt, false}, {}, context);
  ASSERT_TRUE(r);
  auto names = entries(reports());
  EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("report-2"); }), 10);
  EXPECT_FALSE(fs::exists(reports() / "report-2026-01-00"));
  EXPECT_TRUE(fs::exists(reports() / "report-2026-01-01"));
  EXPECT_EQ(read_text(reports() / "a-users-notes.txt"), "keep me");
  EXPECT_TRUE(fs::is_directory(reports() / "0-foreign"));
  EXPECT_TRUE(fs::is_symlink(reports() / "report-0000-link"));
  EXPECT_EQ(read_text(outside / "precious"), "keep me too");

  // Nine folders and the new one make ten: nothing is removed.
  fs::remove_all(reports() / "report-2026-01-01");
  r = submit_feedback({FeedbackKind::General, "t", "d", std::nullopt, false}, {}, context);
  EXPECT_TRUE(fs::exists(reports() / "report-2026-01-02"));
}

TEST_F(FeedbackReport, FolderNamesAndAttachmentNamesStayInside) {
  EXPECT_EQ(report_folder_name("2026-12-12T11:55:44.1234567Z"), "report-2026-12-12T11-55-44.1234567Z");
  EXPECT_EQ(report_folder_name(""), "report-");
  EXPECT_EQ(report_folder_name("a/../b"), "report-a-..-b");

  json::Value payload{json::Object{}};
  std::vector<ReportAttachment> attachments{{"../escape.txt", "text/plain", "no"},
                                            {"quote\"and\nbreak.dmp", "application/octet-stream", "yes"}};
  fs::path saved = save_report(payload, attachments, context.data_folder).value();
  EXPECT_FALSE(fs::exists(reports() / "escape.txt"));
  EXPECT_EQ(read_text(saved / "quote\"and\nbreak.dmp"), "yes");
  EXPECT_EQ(read_text(saved / "message.json"), "{}");
}

// A saved report is the user's alone, whatever the file-creation mask.
TEST_F(FeedbackReport, TheSavedReportIsPrivate) {
  testing::ScopedUmask open_mask(0);
  json::Value payload{json::Object{}};
  fs::path saved = save_report(payload, {{"diagnostics.txt", "text/plain", "d"}, {"crash-1.dmp", "x", "m"}},
                               context.data_folder)
                       .value();
  EXPECT_EQ(testing::mode_of(reports()), 0700);
  EXPECT_EQ(testing::mode_of(saved), 0700);
  for (const char* name : {"message.json", "diagnostics.txt", "crash-1.dmp"}) {
    EXPECT_EQ(testing::mode_of(saved / name), 0600) << name;
  }
  EXPECT_EQ(read_text(saved / "crash-1.dmp"), "m");
}

// A "reports" that is a link is neither written through nor pruned through: the report says it was not saved.
TEST_F(FeedbackReport, ALinkedReportsFolderIsRefused) {
  fs::create_directories(folder / "elsewhere");
  for (int i = 0; i < 12; ++i) fs::create_directories(folder / "elsewhere" / ("report-2026-01-" + std::to_string(10 + i)));
  fs::create_directories(context.data_folder);
  fs::create_directory_symlink(folder / "elsewhere", reports());
  auto saved = save_report(json::Value{json::Object{}}, {}, context.data_folder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), reports_folder_is_link);
  EXPECT_EQ(entries(folder / "elsewhere").size(), 12u);

  uploads->answer = 500;
  auto r = submit_feedback({FeedbackKind::General, "t", "d", std::nullopt, false}, {}, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The report couldn't be sent (server error 500). It couldn't be saved either (the reports "
                       "folder is a link).");
  EXPECT_EQ(entries(folder / "elsewhere").size(), 12u);
}

// A build without an endpoint keeps the report and says where, with the files to send on; one that cannot
// even keep it says so, with the reason, and leaves no folder behind.
TEST_F(FeedbackReport, ABuildThatCannotSendKeepsTheReportOrSaysItCouldNot) {
  context.upload.url.reset();
  auto r = submit_feedback({FeedbackKind::Bug, "t", "d", std::nullopt, true}, {"{}", "{}"}, context);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->sent);
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(r->folder.parent_path(), fs::absolute(reports()));
  EXPECT_EQ(r->files, (std::vector<std::string>{"message.json", "diagnostics.txt"}));
  EXPECT_EQ(entries(r->folder), (std::vector<std::string>{"diagnostics.txt", "message.json"}));
  EXPECT_TRUE(log.sink().contains(qm_core::log::Level::Warn,
                                  "Feedback isn't configured in this build; report saved to " + r->folder.string()));

  fs::remove_all(context.data_folder);
  write_text(context.data_folder, "a file where the data folder should be");
  r = submit_feedback({FeedbackKind::Bug, "t", "d", std::nullopt, false}, {}, context);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("This build can't send reports, and this one couldn't be saved (Not a directory"))
      << r.error();
  EXPECT_FALSE(r.error().find("saved to") != std::string::npos);
  EXPECT_TRUE(posts.empty());
}

// A dump is attached only from a regular file in its place: a link to another file (a key, say) and a FIFO
// (which would block the report) are skipped.
TEST_F(FeedbackReport, LinksAndFifosAreNeverAttached) {
  fs::path crashes = folder / "crashes";
  fs::create_directories(crashes);
  write_text(folder / "id_ed25519", "SECRET KEY");
  fs::create_symlink(folder / "id_ed25519", crashes / "crash-3.dmp");
  ASSERT_EQ(::mkfifo((crashes / "crash-2.dmp").c_str(), 0600), 0);
  write_text(crashes / "crash-1.dmp", "dump");
  auto attachments = collect_attachments("d", {crashes / "crash-3.dmp", crashes / "crash-2.dmp"});
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].name, "diagnostics.txt");
  attachments = collect_attachments("d", {crashes / "crash-3.dmp", crashes / "crash-1.dmp"});
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[1].bytes, "dump");
}

TEST_F(FeedbackReport, AnUnwritableFolderStillUploadsAndSaysItWasNotSaved) {
  write_text(folder / "data", "a file where the data folder should be");
  auto r = submit_feedback({FeedbackKind::General, "t", "d", std::nullopt, false}, {}, context);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_TRUE(r->folder.empty());

  uploads->answer = 429;
  r = submit_feedback({FeedbackKind::General, "t", "d", std::nullopt, false}, {}, context);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Too many reports right now. Please try again in a few minutes. It couldn't be "
                                    "saved either (Not a directory"))
      << r.error();
}

}  // namespace
}  // namespace qm_app
