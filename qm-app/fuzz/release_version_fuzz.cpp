// libFuzzer target of the release version reader (the manifest's "version"): the input is two versions
// split at the first line feed. A version that reads writes back as "MAJOR.MINOR.PATCH[-PRE]" and reads
// again equal; the order is reflexive and antisymmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qm-app/services/updates/release_version.hpp"

namespace {

std::string version_text(const qm_app::ReleaseVersion& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) text += (i == 0 ? "-" : ".") + v.pre[i];
  return text;
}

bool same(const qm_app::ReleaseVersion& a, const qm_app::ReleaseVersion& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre;
}

void check_round_trip(const qm_app::ReleaseVersion& v) {
  auto again = qm_app::parse_release_version(version_text(v));
  if (!again || !same(*again, v) || qm_app::compare_release_versions(v, *again) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_app;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  const auto a = parse_release_version(text.substr(0, split));
  const auto b = split == std::string_view::npos ? std::nullopt : parse_release_version(text.substr(split + 1));
  if (a) check_round_trip(*a);
  if (b) check_round_trip(*b);
  if (a && b) {
    const auto ab = compare_release_versions(*a, *b);
    const auto ba = compare_release_versions(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0) || (ab == 0) != same(*a, *b)) std::abort();
  }
  return 0;
}
