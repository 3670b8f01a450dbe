#pragma once
// Release versions in the semantic-versioning form "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (a leading "v" is
// allowed) and their order: pre-releases come before their release, build data does not count.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm_app {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers after "-"
};

std::optional<ReleaseVersion> parse_release_version(std::string_view text);

std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace qm_app
