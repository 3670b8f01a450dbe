#pragma once
// The program's HTTP client (libcurl): one blocking request, answered with the status, the headers and the
// body. Transfers are verified HTTPS by default: the system's CA store, peer and host name checks, TLS 1.2
// or newer, and redirects only to https addresses. Every request has a connect time-out, a low-speed abort
// (a stalled transfer ends instead of waiting for ever) and a cap on the body it keeps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_app {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  // Sent as given; a name given twice is sent twice.
  std::vector<HttpHeader> headers;
  // The body of a POST (its Content-Type goes into `headers`).
  std::string body;
  // Plain http is refused unless this is set; redirects always need https.
  bool allow_http = false;
  // The largest body kept: a larger Content-Length is refused before the body is read, a longer body is cut
  // off with an error.
  std::uint64_t max_body_bytes = 1u << 20;
  // When false the transfer ends where the final answer's body begins: only its status and headers are
  // kept, whatever the body's length.
  bool keep_body = true;
  // When set, the final answer's body is handed over piece by piece instead of being kept (the cap above still
  // counts it); an error it answers ends the request with that error's text.
  std::function<qm_core::Status(std::string_view piece)> body_sink;
  std::uint32_t connect_timeout_ms = 15'000;
  // The whole request (connecting, redirects and the body) ends with a time-out error after this long;
  // 0: no overall limit.
  std::uint32_t total_timeout_ms = 0;
  // The transfer ends when fewer than `low_speed_bytes` per second arrive for `low_speed_seconds`.
  std::uint32_t low_speed_bytes = 1;
  std::uint32_t low_speed_seconds = 30;
  // Redirects followed at most (to https addresses only).
  std::uint32_t max_redirects = 10;
  // A POST answered with a redirect is sent again, with its body, to the new address (instead of turning
  // into a GET that drops the body), but only to the same origin (scheme, host and port): a redirect to
  // another origin ends the request with an error, and the body goes nowhere else.
  bool repost_on_redirect = false;
  // Test-only: a CA bundle trusted instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpResponse {
  int status = 0;
  // The headers of the final response, names as the server sent them.
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name (compared without regard to case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Sends the request and waits for the whole answer. Any status counts as an answer; the error is a
// transport failure ("Couldn't connect to server", "Timeout was reached", "the response is larger than
// 1048576 bytes", ...).
qm_core::Result<HttpResponse> http_request(const HttpRequest& request);

// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view http_reason_phrase(int status);

// Whether the URL's scheme is `https` (compared without regard to case).
bool is_https_url(std::string_view url);

}  // namespace qm_app
