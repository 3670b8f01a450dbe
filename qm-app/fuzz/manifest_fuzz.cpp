// libFuzzer target of the update manifest reader (JSON text from the update server): any bytes give a
// release, none or an error, never a crash. A text that reads as JSON writes back to a text that reads
// to the same tree, and a release is offered only when its version reads and is newer than the running one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-app/services/updates/release_version.hpp"
#include "qm-app/services/updates/updater.hpp"
#include "qm-app/support/json.hpp"
#include "qm-app/support/json_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (parsed) {
    const std::string once = json::write_sorted(*parsed, json::Writer::Style::Compact);
    auto again = json::parse(once);
    if (!again || json::write_sorted(*again, json::Writer::Style::Compact) != once) std::abort();
    if (json::write_sorted(*again, json::Writer::Style::Pretty) !=
        json::write_sorted(*parsed, json::Writer::Style::Pretty))
      std::abort();
  }
  constexpr std::string_view running = "2.5.0";
  auto release = read_release_manifest(text, "linux-x86_64", running);
  if (release && *release) {
    if (!parsed) std::abort();  // a release out of text that is not JSON
    auto offered = parse_release_version((*release)->version);
    if (!offered || compare_release_versions(*offered, *parse_release_version(running)) <= 0) std::abort();
  }
  return 0;
}
