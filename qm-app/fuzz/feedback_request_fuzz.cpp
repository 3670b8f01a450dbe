// libFuzzer target of the feedback command's strict request reader (JSON from the page through the
// bridge). Any text gives a request or an error, never a crash; a request that reads, written back as
// an object and as an array of its five values, reads again equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-app/services/feedback/feedback_request.hpp"
#include "qm-app/support/json.hpp"

namespace {

std::string request_json(const qm_app::Request& r, bool as_array) {
  qm_app::json::Writer w(qm_app::json::Writer::Style::Compact);
  auto field = [&](std::string_view key) -> qm_app::json::Writer& { return as_array ? w.element() : w.key(key); };
  as_array ? w.begin_array() : w.begin_object();
  field("kind").string(qm_app::feedback_kind_text(r.kind));
  field("title").string(r.title);
  field("description").string(r.description);
  field("email").string(r.email);
  field("includeDiagnostics").boolean(r.includeDiagnostics);
  as_array ? w.end_array() : w.end_object();
  return w.take();
}

void check_reads_back(const qm_app::Request& r, bool as_array) {
  auto value = qm_app::json::parse(request_json(r, as_array));
  if (!value) std::abort();
  auto again = qm_app::read_request(*value);
  if (!again || *again != r) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_app;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto request = read_request(*value);
  if (!request) return 0;
  check_reads_back(*request, false);
  check_reads_back(*request, true);
  return 0;
}
