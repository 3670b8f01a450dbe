#pragma once
// The last stage of a feedback report: the webhook's address, and posting the report to it as JSON or,
// with files, as a multipart form; the outcome becomes the sentence the user sees.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/platform/data_dir.hpp"
#include "qm-app/support/json.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

inline constexpr std::string_view feedback_url_variable = "QUELLMARK_FEEDBACK_URL";

// One file of a report.
struct ReportAttachment {
  std::string name;          // file name in the form and in the report folder
  std::string content_type;  // "text/plain", "application/octet-stream"
  std::string bytes;
};

// The webhook built into this build (the CMake setting QM_FEEDBACK_WEBHOOK); empty when it has none.
std::string_view builtin_feedback_url();

// The endpoint: `QUELLMARK_FEEDBACK_URL` when set to valid UTF-8, else the built-in one; accepted when it
// begins with "https://", or with "http://" to the loopback host 127.0.0.1 or [::1] without a user part.
// None otherwise (reports can't be sent).
std::optional<std::string> feedback_url(const EnvLookup& env);
std::optional<std::string> feedback_url();

// "quellmark-" and the nanoseconds since the Unix epoch in lower-case hexadecimal (0 before the epoch).
std::string multipart_boundary(std::chrono::system_clock::time_point now);

// A file name as it goes between the quotes of a Content-Disposition header: '"' as %22, CR as %0D,
// LF as %0A.
std::string multipart_file_name(std::string_view name);

// The form: "payload_json" with the payload's compact JSON, then "files[i]" per attachment.
// `boundary` when it occurs in none of the parts, else the first of "<boundary>-1", "<boundary>-2", ... (in
// hexadecimal) that occurs in none.
std::string unique_boundary(std::string boundary, std::string_view payload_json,
                            const std::vector<ReportAttachment>& attachments);

std::string multipart_body(std::string_view boundary, std::string_view payload_json,
                           const std::vector<ReportAttachment>& attachments);

// One POST as the upload makes it.
struct UploadPost {
  std::string url;
  std::string content_type;
  std::string body;
};

// Sends a POST and gives the final HTTP status, or the transport failure's description.
using UploadSender = std::function<qm_core::Result<int>(const UploadPost& post)>;

// The HTTP client's settings for an upload.
struct UploadOptions {
  std::uint32_t connect_timeout_ms = 15'000;
  // A read or write that moves no byte for this long ends the upload.
  std::uint32_t stall_seconds = 60;
  std::uint32_t max_redirects = 5;
  std::optional<std::filesystem::path> ca_file;  // tests trust their own server
};

// Posts with the program's HTTP client: the User-Agent "Quellmark-Windows/2.5.0", redirects only to
// https with the body sent again, the answer's body ignored.
UploadSender http_upload_sender(UploadOptions options = {});

struct UploadContext {
  std::optional<std::string> url;       // feedback_url()
  UploadSender send;
  std::function<std::string()> boundary;  // a fresh boundary per report
  std::function<void()> mark_crashes_seen;
};

// The running program's upload: feedback_url(), the HTTP client, the clock, the crash marker.
UploadContext live_upload_context();

// The text with the endpoint's address (and its path, which carries the token) blanked out.
std::string hide_endpoint(std::string text, const std::optional<std::string>& url);

// Posts the report; on failure a sentence for the user that names the folder it was saved to, or says why
// it could not be saved. Without an endpoint nothing is posted.
qm_core::Status post_report(const json::Value& payload, const std::vector<ReportAttachment>& attachments,
                            const qm_core::Result<std::filesystem::path>& saved, const UploadContext& context);

}  // namespace qm_app
