/*
 * Decides where feedback goes and posts it there. feedback_url takes the environment variable or
 * the built-in webhook and accepts only HTTPS or loopback HTTP. post_report then serializes the
 * payload as plain JSON, or as a multipart form when there are attachments, choosing a boundary
 * that occurs in no part. It sends through the injected UploadSender, which http_upload_sender
 * fills with the real HTTP client. The result becomes a user-facing sentence: transport errors
 * have the endpoint blanked out, and every failure after the URL check names the folder where the
 * report was saved.
 */
#include "qm-app/services/feedback/upload/feedback_upload.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qm-app/support/http.hpp"
#include "qm-app/support/json_tree.hpp"
#include "qm-app/support/version.hpp"
#include "qm-core/log.hpp"
#include "qm-core/utf8.hpp"

#ifndef QM_FEEDBACK_WEBHOOK
#error "QM_FEEDBACK_WEBHOOK must name the built-in webhook"
#endif

namespace qm_app {
namespace {

constexpr std::string_view target = "Quellmark::feedback";
constexpr std::string_view crlf = "\r\n";

bool loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A backslash or a user part could make another parser see another host than we do.
  if (authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with('[')) {
    // For "[::1]:8080" the ']' is at index 4, giving substr(1, 3) == "::1". Without a ']',
    // everything after '[' is compared.
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                              : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "127.0.0.1" || host == "::1";
}

std::string full_path(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  // If making the path absolute fails, the path is reported as given. Non-UTF-8 parts are
  // converted lossily for the message.
  return qm_core::lossy_utf8((ec ? folder : absolute).native());
}

}  // namespace

std::string_view builtin_feedback_url() { return QM_FEEDBACK_WEBHOOK; }

std::optional<std::string> feedback_url(const EnvLookup& env) {
  std::string candidate(builtin_feedback_url());
  // An unset or non-UTF-8 variable leaves the built-in URL in place. An empty built-in URL matches
  // neither check below and yields nullopt.
  if (auto value = env(feedback_url_variable); value && qm_core::is_valid_utf8(*value)) candidate = *value;
  if (candidate.starts_with("https://")) return candidate;
  if (loopback_http(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> feedback_url() { return feedback_url(process_env()); }

std::string multipart_boundary(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Times before the epoch give a negative count, which is clamped to 0. The boundary is then
  // "quellmark-0".
  return fmt::format("quellmark-{:x}", ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

std::string multipart_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// Suffixes are counted in hexadecimal from the unchanged base, so "b" becomes "b-1", ... "b-9",
// "b-a" until a candidate occurs in no part. The attachment bytes, names and content types are all
// searched.
std::string unique_boundary(std::string boundary, std::string_view payload_json,
                            const std::vector<ReportAttachment>& attachments) {
  auto occurs = [&](const std::string& b) {
    if (payload_json.find(b) != std::string_view::npos) return true;
    return std::any_of(attachments.begin(), attachments.end(), [&](const ReportAttachment& a) {
      return a.bytes.find(b) != std::string::npos || a.name.find(b) != std::string::npos ||
             a.content_type.find(b) != std::string::npos;
    });
  };
  const std::string base = boundary;
  for (std::uint64_t n = 1; occurs(boundary); ++n) boundary = fmt::format("{}-{:x}", base, n);
  return boundary;
}

std::string multipart_body(std::string_view boundary, std::string_view payload_json,
                           const std::vector<ReportAttachment>& attachments) {
  std::string body;
  std::size_t size = payload_json.size() + 256;
  // A size estimate only. Escaping can triple a name, and about 160 bytes cover each part's
  // boundary and headers. A wrong estimate costs reallocation, not correctness.
  for (const auto& a : attachments) size += a.bytes.size() + a.name.size() * 3 + 160;
  body.reserve(size);
  body += fmt::format("--{}{}", boundary, crlf);
  body += fmt::format("Content-Disposition: form-data; name=\"payload_json\"{}", crlf);
  body += fmt::format("Content-Type: application/json{}{}", crlf, crlf);
  body += payload_json;
  body += crlf;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& a = attachments[i];
    body += fmt::format("--{}{}", boundary, crlf);
    body += fmt::format("Content-Disposition: form-data; name=\"files[{}]\"; filename=\"{}\"{}", i,
                        multipart_file_name(a.name), crlf);
    body += fmt::format("Content-Type: {}{}{}", a.content_type, crlf, crlf);
    body += a.bytes;
    body += crlf;
  }
  // The closing delimiter "--boundary--" ends the form.
  body += fmt::format("--{}--{}", boundary, crlf);
  return body;
}

UploadSender http_upload_sender(UploadOptions options) {
  return [options = std::move(options)](const UploadPost& post) -> qm_core::Result<int> {
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = post.url;
    request.headers = {{"Content-Type", post.content_type},
                       {"User-Agent", fmt::format("Quellmark-Windows/{}", version_number)}};
    request.body = post.body;
    // Plain http reaches this point only for the loopback host (feedback_url).
    request.allow_http = !is_https_url(post.url);
    request.connect_timeout_ms = options.connect_timeout_ms;
    // A minimum rate of 1 byte per stall_seconds ends a transfer that has stopped moving, rather
    // than one that is merely slow.
    request.low_speed_bytes = 1;
    request.low_speed_seconds = options.stall_seconds;
    request.max_redirects = options.max_redirects;
    // The body is sent again on redirects. The tests expect redirects to plain HTTP or to another
    // host to fail.
    request.repost_on_redirect = true;
    request.keep_body = false;  // only the status matters
    request.ca_file = options.ca_file;
    auto response = http_request(request);
    if (!response) return qm_core::fail(response.error());
    return response->status;
  };
}

std::string hide_endpoint(std::string text, const std::optional<std::string>& url) {
  if (!url || url->empty()) return text;
  auto blank = [&text](std::string_view secret) {
    if (secret.size() < 2) return;
    // Skipping 10 characters, the length of "(endpoint)", starts the next search after the
    // replacement, so inserted text is never matched again. Secrets shorter than 2 characters are
    // ignored.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "(endpoint)"), at += 10;
  };
  blank(*url);
  // The path and query alone (the token), in case the description names the address in pieces.
  std::string_view rest = *url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (auto path = rest.find_first_of("/?#"); path != std::string_view::npos) {
    std::string_view tail = rest.substr(path);
    if (tail.size() > 1) blank(tail);
  }
  return text;
}

qm_core::Status post_report(const json::Value& payload, const std::vector<ReportAttachment>& attachments,
                            const qm_core::Result<std::filesystem::path>& saved, const UploadContext& context) {
  // Built before anything is sent, so every failure below can tell the user where the report is. A
  // failed save contributes its own reason instead.
  const std::string where = saved ? fmt::format("It was saved to {}.", full_path(*saved))
                                  : fmt::format("It couldn't be saved either ({}).", saved.error());
  // Without an endpoint nothing is posted, and the message leaves out the saved-folder sentence.
  if (!context.url) return qm_core::fail(std::string("This build can't send reports."));
  UploadPost post;
  post.url = *context.url;
  std::string payload_json = json::write_sorted(payload, json::Writer::Style::Compact);
  if (attachments.empty()) {
    post.content_type = "application/json";
    post.body = std::move(payload_json);
  } else {
    // A boundary that occurs in a part would end that part early on the server's side.
    std::string boundary = unique_boundary(context.boundary(), payload_json, attachments);
    post.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
    post.body = multipart_body(boundary, payload_json, attachments);
  }

  auto answer = context.send(post);
  if (!answer) {
    // The transport error may quote the URL and its token, so it is blanked before it reaches the
    // log or the user.
    std::string description = hide_endpoint(answer.error(), context.url);
    qm_core::log::warn(target, "Feedback failed: {}", description);
    return qm_core::fail(fmt::format("The report couldn't be sent ({}). {}", description, where));
  }
  const int status = *answer;
  if (status >= 200 && status < 300) {
    qm_core::log::info(target, "Feedback sent");
    // Crashes are marked seen only after a 2xx answer, so a failed or refused upload leaves them
    // to be reported again.
    if (context.mark_crashes_seen) context.mark_crashes_seen();
    return {};
  }
  // A 429 answer is returned without a warning log. Every other non-2xx status, including a 3xx
  // left after redirects, falls through to the server-error sentence.
  if (status == 429)
    return qm_core::fail(
        fmt::format("Too many reports right now. Please try again in a few minutes. {}", where));
  qm_core::log::warn(target, "Feedback rejected: HTTP {}", status);
  return qm_core::fail(fmt::format("The report couldn't be sent (server error {}). {}", status, where));
}

}  // namespace qm_app
