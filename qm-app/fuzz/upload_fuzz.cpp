// libFuzzer target of the feedback upload's handling of the server's answers. Each run posts a report
// (its payload and files taken from the input) with the program's HTTP client to a loopback server that
// answers with the rest of the input; a redirect to https goes, through the proxy setting, to the same
// server, so nothing leaves the machine. The upload must end with a result, never a crash or a hang; a
// failure's text names the folder and never the endpoint; and the form the server received reads back
// to the payload and the files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "qm-app/fuzz/answer_server.hpp"
#include "qm-app/services/feedback/upload/feedback_upload.hpp"
#include "qm-app/support/json_tree.hpp"

namespace {

using namespace qm_app;

constexpr std::string_view token_path = "/api/webhooks/1/s3cret-token";
constexpr std::string_view folder = "/reports/report-1";

fuzzing::AnswerServer& server() {
  static fuzzing::AnswerServer s;
  return s;
}

struct Part {
  std::string head;
  std::string content;
};

// Reads a multipart body: "--B" CR LF, parts separated by CR LF "--B" CR LF, closed by CR LF "--B--" CR LF.
std::optional<std::vector<Part>> read_multipart(std::string_view body, std::string_view boundary) {
  const std::string first = fmt::format("--{}\r\n", boundary);
  const std::string delimiter = fmt::format("\r\n--{}", boundary);
  if (!body.starts_with(first)) return std::nullopt;
  body.remove_prefix(first.size());
  std::vector<Part> parts;
  for (;;) {
    const auto end = body.find(delimiter);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view part = body.substr(0, end);
    const auto blank = part.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    parts.push_back({std::string(part.substr(0, blank)), std::string(part.substr(blank + 4))});
    body.remove_prefix(end + delimiter.size());
    if (body == "--\r\n") return parts;
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

void check_form(const fuzzing::ReceivedRequest& request, const std::string& payload_json,
                const std::vector<ReportAttachment>& files) {
  const std::string type = request.header("Content-Type");
  constexpr std::string_view prefix = "multipart/form-data; boundary=";
  if (!type.starts_with(prefix)) std::abort();
  const std::string boundary = type.substr(prefix.size());
  // A boundary that occurs inside a part cannot delimit it; choosing one that does not is the sender's
  // part, so the form must read back whenever none does.
  const std::string delimiter = "--" + boundary;
  if (payload_json.find(delimiter) != std::string::npos) return;
  for (const auto& f : files)
    if (f.bytes.find(delimiter) != std::string::npos) return;
  auto parts = read_multipart(request.body, boundary);
  if (!parts || parts->size() != files.size() + 1) std::abort();
  if ((*parts)[0].head != "Content-Disposition: form-data; name=\"payload_json\"\r\nContent-Type: application/json" ||
      (*parts)[0].content != payload_json)
    std::abort();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& part = (*parts)[i + 1];
    // The file name stays inside its quotes on the one header line.
    const std::string name = multipart_file_name(files[i].name);
    if (name.find_first_of("\"\r\n") != std::string::npos) std::abort();
    if (part.head != fmt::format("Content-Disposition: form-data; name=\"files[{}]\"; filename=\"{}\"\r\n"
                                 "Content-Type: {}",
                                 i, name, files[i].content_type) ||
        part.content != files[i].bytes)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Redirects (https only) go to the loopback server as a proxy: no name is looked up, nothing leaves.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  ::setenv("https_proxy", fmt::format("http://127.0.0.1:{}", server().port()).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const json::Value payload{json::Object{{"content", json::Value{input.ConsumeRandomLengthString(512)}}}};
  std::vector<ReportAttachment> files(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& f : files) {
    f.name = input.ConsumeRandomLengthString(64);
    f.content_type = input.ConsumeBool() ? "text/plain" : "application/octet-stream";
    f.bytes = input.ConsumeRandomLengthString(1024);
  }
  const auto clock = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>()));
  server().answer_with(input.ConsumeRemainingBytesAsString());

  UploadContext context;
  context.url = fmt::format("http://127.0.0.1:{}{}", server().port(), token_path);
  UploadOptions options;
  options.connect_timeout_ms = 10'000;
  options.stall_seconds = 5;
  context.send = http_upload_sender(options);
  context.boundary = [clock] { return multipart_boundary(clock); };
  auto result = post_report(payload, files, std::string(folder), context);

  if (!result) {
    const std::string& text = result.error();
    if (text.find(token_path) != std::string::npos || !text.ends_with(fmt::format("{}.", folder))) std::abort();
  }
  const auto requests = server().requests();
  if (requests.empty()) std::abort();  // the loopback server always takes the post
  const auto& post = requests.front();
  if (!post.head.starts_with(fmt::format("POST {} HTTP/1.1\r\n", token_path))) std::abort();
  const std::string payload_json = json::write_sorted(payload, json::Writer::Style::Compact);
  if (files.empty()) {
    if (post.body != payload_json || post.header("Content-Type") != "application/json") std::abort();
  } else {
    check_form(post, payload_json, files);
  }
  return 0;
}
