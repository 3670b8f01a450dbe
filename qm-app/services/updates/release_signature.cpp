/*
 * Builds and reads the trusted comment that ties a signed package to a version and a platform.
 * `release_trusted_comment` joins the two fields with one space. `read_release_trusted_comment`
 * splits the text on blanks and tabs and fills each field at most once.
 */
#include "qm-app/services/updates/release_signature.hpp"

#include <optional>

#include <fmt/format.h>

namespace qm_app {

namespace {
constexpr std::string_view version_field = "version:";
constexpr std::string_view platform_field = "platform:";
}  // namespace

std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  return fmt::format("{}{} {}{}", version_field, version, platform_field, platform);
}

qm_core::Result<SignedRelease> read_release_trusted_comment(std::string_view text) {
  std::optional<std::string> version;
  std::optional<std::string> platform;
  constexpr std::string_view blanks = " \t";
  for (std::size_t at = text.find_first_not_of(blanks); at != std::string_view::npos;
       at = text.find_first_not_of(blanks, at)) {
    // The last field has no blank after it, so npos is clamped to the text's end.
    const auto end = std::min(text.find_first_of(blanks, at), text.size());
    const auto field = text.substr(at, end - at);
    at = end;
    for (auto [name, slot] : {std::pair{version_field, &version}, std::pair{platform_field, &platform}}) {
      if (!field.starts_with(name)) continue;
      // The error names the field without its colon, for example "the signed version is given
      // twice".
      if (*slot) return qm_core::fail(fmt::format("the signed {} is given twice", name.substr(0, name.size() - 1)));
      *slot = std::string(field.substr(name.size()));
    }
  }
  if (!version || version->empty()) return qm_core::fail("the signature names no version");
  if (!platform || platform->empty()) return qm_core::fail("the signature names no platform");
  return SignedRelease{std::move(*version), std::move(*platform)};
}

}  // namespace qm_app
