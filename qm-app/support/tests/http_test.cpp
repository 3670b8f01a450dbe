/*
 * Tests `http_request` against a local HTTPS test server rooted in a fresh temporary folder for
 * each test. The tests cover file downloads, sent headers, status codes, POST bodies, certificate
 * checks, the HTTPS-only and redirect rules, body size caps, status-only requests and stall
 * detection. The fixture's `get` builds a request to that server which trusts the server's own CA
 * file, and each test alters it from there.
 */
#include "qm-app/support/http.hpp"

#include <gtest/gtest.h>

#include "qm-app/tests/http_test_server.hpp"

namespace qm_app {
namespace {

using testing::HttpTestServer;
using testing::TestFolder;

class HttpTest : public ::testing::Test {
 protected:
  TestFolder folder;
  // Declared after `folder`, so the folder exists before the server is built in it.
  HttpTestServer server{folder.path(), HttpTestServer::Scheme::Https};

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.url(path);
    r.ca_file = server.ca_file();
    return r;
  }
};

TEST_F(HttpTest, GetsFileWithHeaders) {
  testing::write_text(server.root() / "a.bin", "hello body");
  auto r = http_request(get("/file/a.bin"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello body");
  EXPECT_EQ(r->header("content-length"), "10");
  // A lower-case name still finds the header, and an absent header reads as false.
  EXPECT_FALSE(r->header("X-Missing"));
}

TEST_F(HttpTest, SendsRequestHeaders) {
  auto req = get("/headers");
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "quellmark-test/1.0"}};
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->body.find("Accept: application/json\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("User-Agent: quellmark-test/1.0\n"), std::string::npos) << r->body;
}

TEST_F(HttpTest, RefusesHeaderLineBreaks) {
  auto req = get("/headers");
  // A CR LF inside a header value must fail the request rather than add a header.
  req.headers = {{"X-A", "b\r\nX-Injected: 1"}};
  EXPECT_FALSE(http_request(req));
}

TEST_F(HttpTest, AnyStatusIsAnAnswer) {
  for (int status : {204, 404, 500}) {
    auto r = http_request(get("/status/" + std::to_string(status)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(HttpTest, PostsBody) {
  auto req = get("/echo");
  req.method = HttpRequest::Method::Post;
  // Twelve bytes with a NUL among them, so the echo must carry the bytes past the NUL too.
  req.body = std::string("{\"a\":1}\0tail", 12);
  req.headers = {{"Content-Type", "application/json"}};
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, req.body);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
}

TEST_F(HttpTest, RefusesUntrustedCertificates) {
  auto system_store = get("/status/200");
  // Without the server's CA file the request relies on the system store, which must not accept the
  // test certificate.
  system_store.ca_file.reset();
  EXPECT_FALSE(http_request(system_store));

  ASSERT_TRUE(testing::make_certificate(folder.path(), "other", "127.0.0.1"));
  auto other_ca = get("/status/200");
  other_ca.ca_file = folder / "other.pem";
  EXPECT_FALSE(http_request(other_ca));

  auto wrong_host = get("/status/200");
  wrong_host.url = "https://localhost:" + std::to_string(server.port()) + "/status/200";
  EXPECT_FALSE(http_request(wrong_host));
}

TEST_F(HttpTest, HttpsOnlyUnlessAllowedAndRedirectsOnlyToHttps) {
  auto plain = get("/status/200");
  plain.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status/200";
  auto r = http_request(plain);
  EXPECT_FALSE(r);

  testing::write_text(server.root() / "b.txt", "b");
  auto good = get("/redirect?to=" + server.url("/file/b.txt"));
  r = http_request(good);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "b");

  auto bad = get("/redirect?to=http://127.0.0.1:" + std::to_string(server.port()) + "/file/b.txt");
  // Even with plain HTTP allowed, a redirect from HTTPS to HTTP is refused.
  bad.allow_http = true;
  EXPECT_FALSE(http_request(bad));
}

TEST_F(HttpTest, CapsTheBody) {
  auto endless = get("/endless");
  // 1 << 20 is 1048576, the number in the message. "/huge" below sets no cap and expects the same
  // limit.
  endless.max_body_bytes = 1 << 20;
  auto r = http_request(endless);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the response is larger than 1048576 bytes");

  auto huge = get("/huge");
  r = http_request(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the response is larger than 1048576 bytes");
}

TEST_F(HttpTest, WithoutTheBodyOnlyTheStatusIsTaken) {
  for (auto [path, status] : {std::pair{"/endless", 200}, std::pair{"/huge", 200}, std::pair{"/stall", 200},
                              std::pair{"/status/404", 404}, std::pair{"/status/204", 204}}) {
    auto request = get(path);
    // Only the status is wanted, so endless, huge and stalled bodies all end in success with an
    // empty body.
    request.keep_body = false;
    auto r = http_request(request);
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(r->status, status) << path;
    EXPECT_TRUE(r->body.empty()) << path;
  }
}

TEST_F(HttpTest, StalledBodyEnds) {
  auto stall = get("/stall");
  // A transfer slower than 1000 bytes per second for one second must end with a "too slow" error.
  stall.low_speed_bytes = 1000;
  stall.low_speed_seconds = 1;
  auto r = http_request(stall);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
}

TEST(HttpClient, ConnectionRefused) {
  HttpRequest r;
  // Port 1 is expected to have no listener, and the error text must not be empty.
  r.url = "https://127.0.0.1:1/";
  auto answer = http_request(r);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
}

TEST(HttpClient, ReasonPhrasesAndSchemes) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(299), "<unknown status code>");
  // The scheme check ignores case and needs "://" right after the scheme.
  EXPECT_TRUE(is_https_url("https://a/b"));
  EXPECT_TRUE(is_https_url("HTTPS://a/b"));
  EXPECT_FALSE(is_https_url("http://a/b"));
  EXPECT_FALSE(is_https_url("httpsx"));
}

}  // namespace
}  // namespace qm_app
