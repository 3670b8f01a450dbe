// The upload through the real HTTP client against a loopback webhook.
#include <gtest/gtest.h>

#include "qm-app/services/feedback/feedback_report.hpp"
#include "qm-app/services/feedback/tests/feedback_test_context.hpp"
#include "qm-app/services/feedback/upload/feedback_upload.hpp"
#include "qm-app/support/json_tree.hpp"
#include "qm-app/tests/http_test_server.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::read_text;
using testing::TestFolder;

// The payload every test posts. It has two keys and an empty embeds array, so the expected JSON
// text below stays short and exact.
const json::Value payload{json::Object{{"username", json::Value{std::string("Quellmark Feedback")}},
                                       {"embeds", json::Value{json::Array{}}}}};
// Keys appear in sorted order ("embeds" before "username") because post_report writes the payload
// with json::write_sorted. Bodies are compared byte for byte, so this order must match.
constexpr std::string_view payload_json = R"({"embeds":[],"username":"Quellmark Feedback"})";

// Base fixture for every webhook test. It uses a real HTTP sender, a fixed boundary and a counter
// in place of the crash marker.
class Webhook : public ::testing::Test {
 protected:
  TestFolder folder;
  qm_core::log::ScopedCapture log;
  // Counts calls to mark_crashes_seen. post_report makes that call only on a 2xx answer, so tests
  // use this to tell delivery from refusal.
  int marked = 0;

  // Builds an upload context. The fixed boundary keeps multipart bodies predictable. ca_file lets
  // the HTTPS tests trust their own server. stall_seconds is lowered only by the stall test.
  UploadContext context_for(const std::string& url, const std::optional<fs::path>& ca_file,
                            std::uint32_t stall_seconds = 60) {
    UploadContext c;
    c.url = url;
    c.send = http_upload_sender({.stall_seconds = stall_seconds, .ca_file = ca_file});
    c.boundary = [] { return std::string("quellmark-17f00d"); };
    c.mark_crashes_seen = [this] { ++marked; };
    return c;
  }

  // The saved path is passed as a successful Result without writing anything. It only feeds the
  // "It was saved to ..." sentence in failure messages.
  qm_core::Status post(const UploadContext& c, const std::vector<ReportAttachment>& files = {}) {
    return post_report(payload, files, folder / "report-1", c);
  }
};

class PlainWebhook : public Webhook {
 protected:
  // The test server writes each received request line, headers and body to files under its root.
  // The helpers below read those files back.
  HttpTestServer server{folder / "http", HttpTestServer::Scheme::Http};
  std::string posted_request() { return read_text(server.root() / "posted-request"); }
  std::string posted_body() { return read_text(server.root() / "posted-body"); }
};

TEST_F(PlainWebhook, JsonWithItsContentType) {
  ASSERT_TRUE(post(context_for(server.url("/post/204"), std::nullopt)));
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(posted_body(), payload_json);
  std::string request = posted_request();
  EXPECT_TRUE(request.starts_with("POST /post/204\n")) << request;
  EXPECT_NE(request.find("Content-Type: application/json\n"), std::string::npos) << request;
  EXPECT_NE(request.find("User-Agent: Quellmark-Windows/2.5.0\n"), std::string::npos) << request;
  EXPECT_TRUE(log.sink().contains(qm_core::log::Level::Info, "Feedback sent"));
}

// The file name holds a quote and a CRLF followed by a header-like line. The dump bytes hold a
// NUL, CRLF, "--" and 0xff. The explicit length of 10 keeps the NUL in the string.
TEST_F(PlainWebhook, MultipartByteExactWithAnAwkwardDumpName) {
  std::vector<ReportAttachment> files{
      {"diagnostics.txt", "text/plain", "=== SYSTEM ===\n"},
      {"crash-\"1\"\r\nX-Injected: yes.dmp", "application/octet-stream", std::string("MDMP\0\r\n--\xff", 10)}};
  ASSERT_TRUE(post(context_for(server.url("/post/200"), std::nullopt), files));
  // The fixed boundary occurs in none of the parts, so unique_boundary keeps it. The expected body
  // can then be built independently with the same boundary.
  EXPECT_EQ(posted_body(), multipart_body("quellmark-17f00d", payload_json, files));
  std::string request = posted_request();
  EXPECT_NE(request.find("Content-Type: multipart/form-data; boundary=quellmark-17f00d\n"), std::string::npos);
  // The injected line must not appear among the request headers. The filename below shows it
  // percent-escaped inside the form part instead.
  EXPECT_EQ(request.find("X-Injected"), std::string::npos);
  EXPECT_NE(posted_body().find("filename=\"crash-%221%22%0D%0AX-Injected: yes.dmp\"\r\n"), std::string::npos);
}

TEST_F(PlainWebhook, TheAnswersBodyIsNotRead) {
  // The echo answers with the whole 2 MiB form: a delivered report all the same.
  std::vector<ReportAttachment> files{{"crash.dmp", "application/octet-stream", std::string(2 << 20, 'd')}};
  // The echo route answers with the whole 2 MiB form. The sender sets keep_body to false and uses
  // only the status, so this still counts as delivered.
  auto sent = post(context_for(server.url("/echo"), std::nullopt), files);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(marked, 1);
}

// A 429 answer and any other non-2xx answer each produce their own sentence. Both end with where
// the report was saved.
TEST_F(PlainWebhook, RefusalsKeepTheReportAndSayWhere) {
  const std::string where = "It was saved to " + (folder / "report-1").string() + ".";
  auto r = post(context_for(server.url("/post/429"), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Too many reports right now. Please try again in a few minutes. " + where);
  r = post(context_for(server.url("/post/500"), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The report couldn't be sent (server error 500). " + where);
  EXPECT_EQ(marked, 0);
}

TEST_F(PlainWebhook, AStalledServerEnds) {
  // With a 2-second stall limit, the client ends a request that moves no bytes. The middle of the
  // message comes from the client, so only its frame is checked.
  auto r = post(context_for(server.url("/stall"), std::nullopt, 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The report couldn't be sent (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("). It was saved to " + (folder / "report-1").string() + ".")) << r.error();
}

// The secret is a path segment of the URL, as a webhook token would be. The error, the log and the
// saved report must not contain it.
TEST_F(Webhook, AFailingUploadToASecretAddressNeverShowsTheSecret) {
  // A port that nothing listens on: taken from a server that has ended.
  int port = 0;
  {
    HttpTestServer gone(folder / "gone", HttpTestServer::Scheme::Http);
    // The port is taken while the server runs and used after it has stopped, so connecting fails
    // at the transport level.
    port = gone.port();
  }
  const std::string secret = "T0KEN-c0ffee-5ecret";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/webhooks/4711/" + secret;

  ReportContext report = testing::test_report_context(folder.path(), std::make_shared<testing::RecordedUploads>());
  // Only the upload is replaced with the real sender. The rest of the report context comes from
  // the test helper, which saves under folder/data/reports.
  report.upload = context_for(url, std::nullopt);
  auto r = submit_feedback({FeedbackKind::Bug, "t", "d", std::nullopt, true}, {"{}", "{}"}, report);
  ASSERT_FALSE(r);
  // The first entry of the reports folder is taken as the single saved report. Its path must
  // appear in the error sentence.
  fs::path saved = *fs::directory_iterator(folder / "data/reports");
  EXPECT_TRUE(r.error().starts_with("The report couldn't be sent (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("). It was saved to " + saved.string() + ".")) << r.error();
  EXPECT_EQ(r.error().find(secret), std::string::npos);
  // Every captured log line is checked, not only the warning from post_report.
  for (const auto& line : log.sink().lines()) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
  for (const auto& file : fs::directory_iterator(saved))
    EXPECT_EQ(read_text(file.path()).find(secret), std::string::npos) << file.path();
  EXPECT_EQ(marked, 0);
}

// The running program's context: data folder, crash files, endpoint and crash marker from the environment.
TEST_F(PlainWebhook, TheLiveContextReportsWithTheRecentCrashFiles) {
  // The path is made absolute because the saved folder is compared against it, and full_path
  // reports absolute paths.
  const fs::path data = fs::absolute(folder / "data");
  fs::create_directories(data / "crashes");
  testing::write_text(data / "crashes/panic-1.txt", "the failure's text\n");
  testing::write_text(data / "crashes/crash-1-2.dmp", "MDMP");
  // Both variables are set only for this scope. live_report_context reads them when it is called
  // below.
  testing::ScopedEnv data_env("QUELLMARK_DATA_DIR", data.string());
  testing::ScopedEnv url_env("QUELLMARK_FEEDBACK_URL", server.url("/post/200"));

  auto r = submit_feedback({FeedbackKind::Bug, "t", "d", std::nullopt, true}, {"{}", "{}"}, live_report_context());

  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->folder.parent_path(), data / "reports");
  std::string body = posted_body();
  // The dump goes into the form as its own octet-stream part. The panic text and device section
  // appear in the body separately.
  EXPECT_NE(body.find("filename=\"crash-1-2.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\nMDMP\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("=== panic-1.txt ===\nthe failure's text\n"), std::string::npos);
  EXPECT_NE(body.find("=== DEVICES ===\n"), std::string::npos);
  // The crash marker is created only after the successful post.
  EXPECT_TRUE(fs::exists(data / "crashes/seen"));
  EXPECT_TRUE(fs::exists(r->folder / "crash-1-2.dmp"));
}

class SecureWebhook : public Webhook {
 protected:
  HttpTestServer server{folder / "https", HttpTestServer::Scheme::Https};
};

TEST_F(SecureWebhook, ARedirectSendsTheBodyAgain) {
  // The first HTTPS server redirects to itself. The body must arrive again at the redirect target,
  // and the request record shows the final path.
  auto c = context_for(server.url("/redirect?to=" + server.url("/post/200")), server.ca_file());
  ASSERT_TRUE(post(c));
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(read_text(server.root() / "posted-request").starts_with("POST /post/200\n"));
  EXPECT_EQ(read_text(server.root() / "posted-body"), payload_json);
}

// An HTTPS redirect pointing to plain HTTP is refused. The plain server must record no body at
// all.
TEST_F(SecureWebhook, ARedirectToPlainHttpIsNotFollowed) {
  HttpTestServer plain(folder / "plain", HttpTestServer::Scheme::Http);
  auto c = context_for(server.url("/redirect?to=" + plain.url("/post/200")), server.ca_file());
  auto r = post(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The report couldn't be sent (")) << r.error();
  EXPECT_FALSE(fs::exists(plain.root() / "posted-body"));
  EXPECT_EQ(marked, 0);
}

// A redirect to another origin (here another trusted server) does not carry the report there.
TEST_F(SecureWebhook, ARedirectToAnotherHostDoesNotCarryTheReport) {
  HttpTestServer other(folder / "other", HttpTestServer::Scheme::Https);
  const auto both = folder / "both.pem";
  // The bundle trusts both servers. A refusal therefore comes from the origin rule, not from an
  // untrusted certificate.
  testing::write_text(both, read_text(server.ca_file()) + read_text(other.ca_file()));
  // Each redirect status is tried in turn, and all must be refused with the same sentence.
  for (const char* status : {"301", "302", "303", "307", "308"}) {
    auto c = context_for(server.url("/redirect?status=" + std::string(status) + "&to=" + other.url("/post/200")), both);
    auto r = post(c, {{"diagnostics.txt", "text/plain", "private"}});
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), "The report couldn't be sent (a redirect to another host was refused). It was saved to " +
                             (folder / "report-1").string() + ".")
        << status;
    EXPECT_FALSE(fs::exists(other.root() / "posted-body")) << status;
    // The counter stays at 0 across every iteration, because no attempt was delivered.
    EXPECT_EQ(marked, 0);
  }
  // The same trusted server is still reached directly.
  ASSERT_TRUE(post(context_for(other.url("/post/200"), both)));
}

TEST_F(SecureWebhook, AnUntrustedCertificateIsAFailure) {
  // No CA file is given, so the test server's certificate is not trusted and nothing reaches the
  // server.
  auto r = post(context_for(server.url("/post/204"), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The report couldn't be sent (")) << r.error();
  EXPECT_FALSE(fs::exists(server.root() / "posted-body"));
}

}  // namespace
}  // namespace qm_app
