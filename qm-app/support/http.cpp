/*
 * Sends one blocking HTTP request through a libcurl easy handle and collects the status, headers
 * and body. http_request turns HttpRequest into handle options, then on_header and on_body fill a
 * shared Transfer while libcurl runs. The callbacks record why they stopped a transfer (body
 * dropped, too large, sink error), so the loop after curl_easy_perform can turn that into an
 * answer or an error. A reposted POST is followed by that loop, one redirect per perform, with
 * each target's scheme and origin checked first.
 */
#include "qm-app/support/http.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qm_app {

namespace {

// Compares byte by byte through tolower, so only ASCII letters fold. The unsigned char cast keeps
// bytes above 127 from reaching tolower as negative values. Unequal lengths answer false at once.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Header lines arrive with their CRLF, so the end also drops CR and LF, while the front drops only
// blanks and tabs. A line of blanks becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// State shared by the two callbacks and the redirect loop in http_request. The flags record why a
// callback ended the transfer, since libcurl reports each of these cases as CURLE_WRITE_ERROR.
struct Transfer {
  HttpResponse response;
  std::uint64_t max_body_bytes = 0;
  bool keep_body = true;
  const std::function<qm_core::Status(std::string_view)>* sink = nullptr;
  // Bytes of the current response's body counted against max_body_bytes, whether they are kept or
  // handed to the sink.
  std::uint64_t received = 0;
  bool body_dropped = false;
  bool too_large = false;
  std::optional<std::string> sink_error;
};

// Returning anything other than n makes libcurl stop the transfer with CURLE_WRITE_ERROR, so each
// early 0 sets a flag first. The cap is checked before the sink sees a piece: with max_body_bytes
// 1048576 and 1048000 already received, a 1000-byte piece sets too_large and is never passed on.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.keep_body) {
    t.body_dropped = true;
    return 0;  // ends the transfer; the answer's status is already known
  }
  if (t.received + n > t.max_body_bytes) {
    t.too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t.received += n;
  if (t.sink) {
    if (auto taken = (*t.sink)(std::string_view(data, n)); !taken) {
      t.sink_error = taken.error();
      return 0;
    }
    return n;
  }
  t.response.body.append(data, n);
  return n;
}

// libcurl calls this once per header line of every response it reads, including a 100 Continue and
// each redirect it follows itself, so the headers kept are those after the last status line. The
// blank line that ends the headers has no colon and is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();  // a new response after a redirect or a 100 Continue
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

// Deleters that release the handle, header list and URL handle on every return path.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port of an absolute URL, in lower case with the default port filled in.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    for (const char* p = text; *p; ++p) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    origin += '|';
    curl_free(text);
  }
  return origin;
}

// The statuses after which the loop in http_request follows a reposted POST; other 3xx codes are
// returned as answers.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Runs curl_global_init once per process, on the first request from whichever thread makes it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Searches in arrival order, so a repeated header answers with its first value.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_text_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {
// The scheme is the text before the first colon; a URL without a colon has no scheme and answers
// false.
bool has_scheme(std::string_view url, std::string_view scheme) {
  const auto colon = url.find(':');
  return colon != std::string_view::npos && same_text_ignoring_case(url.substr(0, colon), scheme);
}
}  // namespace

bool is_https_url(std::string_view url) { return has_scheme(url, "https"); }

qm_core::Result<HttpResponse> http_request(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return qm_core::fail("the HTTP client could not be created");
  CURL* c = easy.get();

  // curl_slist_append returns the head of the list, so ownership moves to that pointer without
  // freeing the old one. When it fails, the list built so far stays owned and is freed on return.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& h : request.headers) {
    // A CR or LF would end this header line and start another, and a colon in the name would move
    // the split between name and value, so such headers fail the request before anything is sent.
    if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
      return qm_core::fail(fmt::format("the request header {} is not valid", h.name));
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return qm_core::fail("out of memory");
    }
  }
  // An empty Expect stops libcurl from adding Expect: 100-continue to a POST, so the body goes out
  // without waiting for an interim answer.
  if (request.method == HttpRequest::Method::Post && !add_header("Expect:")) return qm_core::fail("out of memory");

  Transfer transfer;
  transfer.max_body_bytes = request.max_body_bytes;
  transfer.keep_body = request.keep_body;
  if (request.body_sink) transfer.sink = &request.body_sink;
  // libcurl writes its own failure message here. That message is preferred to curl_easy_strerror's
  // generic text and is cleared before each redirect's perform.
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A body that is sent again on a redirect is followed here, one step at a time, so that it never leaves
  // its origin; everything else is followed by the client.
  const bool follow_here = request.repost_on_redirect && request.method == HttpRequest::Method::Post;
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow_here ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_ms));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_seconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout_ms));
  // With the body kept, a Content-Length above the cap ends the transfer before the body arrives,
  // as CURLE_FILESIZE_EXCEEDED. When the body is dropped no limit is set, since on_body stops at
  // the first piece.
  if (request.keep_body) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  if (request.method == HttpRequest::Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS points into request.body without copying; request lives through every perform in
    // this call. The same body is sent again on each reposted redirect.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  std::string url = request.url;
  for (std::uint32_t redirects = 0;; ++redirects) {
    // Each pass performs the request once. With follow_here false, libcurl follows redirects
    // itself and the first pass returns.
    const CURLcode code = curl_easy_perform(c);
    // The sink's own text is checked first, because the transfer it stopped also ends with
    // CURLE_WRITE_ERROR.
    if (transfer.sink_error) return qm_core::fail(std::move(*transfer.sink_error));
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return qm_core::fail(fmt::format("the response is larger than {} bytes", request.max_body_bytes));
    }
    // A write error after a dropped body is the planned end of a keep_body false request, so the
    // status and headers count as the answer.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_dropped)) {
      return qm_core::fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    const char* location = nullptr;
    // libcurl resolves the Location header against the current URL even though it does not follow
    // it here.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!follow_here || !is_redirect(status) || !location) return std::move(transfer.response);

    std::string next(location);
    // redirects counts the redirects already followed. With max_redirects 2, the third redirect
    // answer fails here; with 0, the first one does.
    if (redirects == request.max_redirects) {
      return qm_core::fail(fmt::format("Maximum ({}) redirects followed", request.max_redirects));
    }
    if (!is_https_url(next)) return qm_core::fail("a redirect to an address that is not https was refused");
    const auto from = origin_of(url), to = origin_of(next);
    if (!from || !to || *from != *to) return qm_core::fail("a redirect to another host was refused");
    url = std::move(next);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only the fields that the next perform fills are reset. too_large and sink_error cannot be
    // set here, since either one returned above.
    transfer.response = {};
    transfer.received = 0;
    transfer.body_dropped = false;
    error_text[0] = '\0';
  }
}

// Only the listed codes have a phrase; any other value gives the fixed unknown text.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace qm_app
