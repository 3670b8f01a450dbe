#include "qm-app/services/feedback/upload/feedback_upload.hpp"

#include <gtest/gtest.h>

#include "qm-app/commands/app_commands.hpp"

#include "qm-app/services/feedback/tests/feedback_test_context.hpp"
#include "qm-app/testing/test_folder.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using qm_core::log::Level;

EnvLookup env_with(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    return name == feedback_url_variable ? value : std::nullopt;
  };
}

TEST(FeedbackUrl, ChoosesAndChecksTheEndpoint) {
  // The build's own webhook, if it names one, when the variable names none (or nothing valid).
  const std::string builtin(builtin_feedback_url());
  EXPECT_TRUE(builtin.empty() || builtin.starts_with("https://")) << builtin;
  const auto without = builtin.empty() ? std::nullopt : std::optional<std::string>(builtin);
  EXPECT_EQ(feedback_url(env_with(std::nullopt)), without);
  EXPECT_EQ(feedback_url(env_with("\xff\xfe")), without);  // not UTF-8
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"https://hooks.example/api/webhooks/1/t", true},
      {"https://", true},
      {"http://127.0.0.1:8080/hook?x=1", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:9000/hook", true},
      {"http://[::1", true},
      {"", false},
      {"HTTPS://hooks.example/x", false},
      {"Http://127.0.0.1/x", false},
      {"ftp://hooks.example/x", false},
      {" https://hooks.example/x", false},
      {"http://hooks.example/x", false},
      {"http://localhost:8080/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://user@127.0.0.1/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://127.0.0.1\\@evil.example/x", false},
      {"http://127.0.0.1:80\\@evil.example/x", false},
      {"http://127.0.0.1\\.evil.example/x", false},
      {"http://[::1]@evil.example/", false},
      {"http://::1/x", false},
  };
  for (const auto& c : cases) {
    auto url = feedback_url(env_with(c.value));
    if (c.accepted) {
      EXPECT_EQ(url, c.value) << c.value;
    } else {
      EXPECT_EQ(url, std::nullopt) << c.value;
    }
  }
}

// A build is given its webhook by the release; the default build has none, so nothing a user writes goes to a
// placeholder address on someone else's service: reports are only saved.
TEST(FeedbackUrl, TheDefaultBuildHasNoWebhook) {
  if (!builtin_feedback_url().empty()) GTEST_SKIP() << "this build was given its webhook";
  testing::ScopedEnv env("QUELLMARK_FEEDBACK_URL", std::nullopt);
  EXPECT_EQ(feedback_url(), std::nullopt);
  EXPECT_FALSE(AppCommandSources{}.feedback_configured());
}

TEST(FeedbackUrl, TellsAppInfoWhetherReportsCanBeSent) {
  testing::ScopedEnv env("QUELLMARK_FEEDBACK_URL", std::nullopt);
  EXPECT_EQ(AppCommandSources{}.feedback_configured(), !builtin_feedback_url().empty());
  env.set("http://hooks.example/x");
  EXPECT_FALSE(AppCommandSources{}.feedback_configured());
  env.set("http://127.0.0.1:9/x");
  EXPECT_TRUE(AppCommandSources{}.feedback_configured());
}

TEST(FeedbackUpload, BoundaryFromTheClock) {
  using namespace std::chrono;
  EXPECT_EQ(multipart_boundary(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(255)))),
            "quellmark-ff");
  EXPECT_EQ(multipart_boundary(system_clock::time_point(seconds(-5))), "quellmark-0");
  EXPECT_EQ(multipart_boundary(system_clock::time_point(seconds(1765540544))), "quellmark-188075c541ab8000");
}

TEST(FeedbackUpload, MultipartBodyByteForByte) {
  std::vector<ReportAttachment> files{{"diagnostics.txt", "text/plain", "diag\n"},
                                      {"crash\"x\r\nInjected: 1.dmp", "application/octet-stream",
                                       std::string("\0\x01\r\n", 4)}};
  EXPECT_EQ(multipart_body("quellmark-abc", R"({"a":1})", files),
            std::string("--quellmark-abc\r\n"
                        "Content-Disposition: form-data; name=\"payload_json\"\r\n"
                        "Content-Type: application/json\r\n"
                        "\r\n"
                        "{\"a\":1}\r\n"
                        "--quellmark-abc\r\n"
                        "Content-Disposition: form-data; name=\"files[0]\"; filename=\"diagnostics.txt\"\r\n"
                        "Content-Type: text/plain\r\n"
                        "\r\n"
                        "diag\n\r\n"
                        "--quellmark-abc\r\n"
                        "Content-Disposition: form-data; name=\"files[1]\"; filename=\"crash%22x%0D%0AInjected: 1.dmp\"\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "\r\n") +
                std::string("\0\x01\r\n", 4) +
                "\r\n"
                "--quellmark-abc--\r\n");
  EXPECT_EQ(multipart_body("b", "{}", {}), "--b\r\nContent-Disposition: form-data; name=\"payload_json\"\r\n"
                                           "Content-Type: application/json\r\n\r\n{}\r\n--b--\r\n");
}

TEST(FeedbackUpload, HidesTheEndpoint) {
  std::optional<std::string> url = "https://hooks.example/api/webhooks/1/s3cret?wait=true";
  EXPECT_EQ(hide_endpoint("bad URL https://hooks.example/api/webhooks/1/s3cret?wait=true here", url),
            "bad URL (endpoint) here");
  EXPECT_EQ(hide_endpoint("path /api/webhooks/1/s3cret?wait=true", url), "path (endpoint)");
  EXPECT_EQ(hide_endpoint("Could not resolve host: hooks.example", url), "Could not resolve host: hooks.example");
  EXPECT_EQ(hide_endpoint("x", std::nullopt), "x");
}

class PostReport : public ::testing::Test {
 protected:
  qm_core::log::ScopedCapture log;
  UploadContext context;
  std::vector<UploadPost> posts;
  qm_core::Result<int> answer = 204;
  int marked = 0;
  const fs::path folder = "/data/reports/report-1";
  const json::Value payload{json::Object{{"b", json::Value{std::string("x")}}, {"a", json::Value{2.0}}}};

  PostReport() {
    context.url = "https://hooks.example/api/webhooks/1/s3cret";
    context.boundary = [] { return std::string("quellmark-1"); };
    context.send = [this](const UploadPost& p) {
      posts.push_back(p);
      return answer;
    };
    context.mark_crashes_seen = [this] { ++marked; };
  }
};

TEST_F(PostReport, OutcomesAndTheirTexts) {
  struct Case {
    qm_core::Result<int> answer;
    std::string error;  // empty: delivered
    Level level;
    std::string line;  // empty: no log line
  };
  const std::string where = "It was saved to /data/reports/report-1.";
  const Case cases[] = {
      {204, "", Level::Info, "Feedback sent"},
      {200, "", Level::Info, "Feedback sent"},
      {429, "Too many reports right now. Please try again in a few minutes. " + where, Level::Warn, ""},
      {500, "The report couldn't be sent (server error 500). " + where, Level::Warn, "Feedback rejected: HTTP 500"},
      {404, "The report couldn't be sent (server error 404). " + where, Level::Warn, "Feedback rejected: HTTP 404"},
      {302, "The report couldn't be sent (server error 302). " + where, Level::Warn, "Feedback rejected: HTTP 302"},
      {qm_core::fail(std::string("Couldn't connect to server")),
       "The report couldn't be sent (Couldn't connect to server). " + where, Level::Warn,
       "Feedback failed: Couldn't connect to server"},
      {qm_core::fail(std::string("URL rejected: https://hooks.example/api/webhooks/1/s3cret")),
       "The report couldn't be sent (URL rejected: (endpoint)). " + where, Level::Warn,
       "Feedback failed: URL rejected: (endpoint)"},
  };
  for (const auto& c : cases) {
    log.sink().clear();
    posts.clear();
    marked = 0;
    answer = c.answer;
    auto r = post_report(payload, {}, folder, context);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    EXPECT_EQ(marked, c.error.empty() ? 1 : 0);
    auto lines = log.sink().lines();
    ASSERT_EQ(lines.size(), c.line.empty() ? 0u : 1u) << c.error;
    if (!c.line.empty()) {
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].target, "Quellmark::feedback");
      EXPECT_EQ(lines[0].message, c.line);
    }
    for (const auto& l : lines) EXPECT_EQ(l.message.find("s3cret"), std::string::npos);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, *context.url);
    EXPECT_EQ(posts[0].content_type, "application/json");
    EXPECT_EQ(posts[0].body, R"({"a":2,"b":"x"})");
  }
}

TEST_F(PostReport, NotConfigured) {
  context.url.reset();
  auto r = post_report(payload, {}, folder, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This build can't send reports.");
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(marked, 0);
}

// A boundary that occurs in a part (a dump or log may hold any bytes) is replaced by one that occurs in none.
TEST_F(PostReport, TheBoundaryNeverOccursInAPart) {
  std::vector<ReportAttachment> files{{"diagnostics.txt", "text/plain", "log line\r\n--quellmark-1--\r\n"},
                                      {"crash-1.dmp", "application/octet-stream", "quellmark-1-1 quellmark-1-2"}};
  ASSERT_TRUE(post_report(payload, files, folder, context));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "multipart/form-data; boundary=quellmark-1-3");
  EXPECT_EQ(posts[0].body, multipart_body("quellmark-1-3", R"({"a":2,"b":"x"})", files));
  EXPECT_EQ(unique_boundary("quellmark-1", R"({"quellmark-1":1})", {}), "quellmark-1-1");
  EXPECT_EQ(unique_boundary("quellmark-1", "{}", {{"quellmark-1.txt", "text/plain", ""}}), "quellmark-1-1");
  EXPECT_EQ(unique_boundary("quellmark-1", "{}", files), "quellmark-1-3");
  EXPECT_EQ(unique_boundary("quellmark-1", "{}", {}), "quellmark-1");
}

TEST_F(PostReport, AttachmentsMakeAMultipartForm) {
  std::vector<ReportAttachment> files{{"diagnostics.txt", "text/plain", "d"}};
  ASSERT_TRUE(post_report(payload, files, folder, context));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "multipart/form-data; boundary=quellmark-1");
  EXPECT_EQ(posts[0].body, multipart_body("quellmark-1", R"({"a":2,"b":"x"})", files));
}

}  // namespace
}  // namespace qm_app
