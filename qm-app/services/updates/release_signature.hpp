#pragma once
// What a release package's signature vouches for besides the bytes: its minisign trusted comment is
// "version:<X.Y.Z> platform:<platform>", for example "version:2.6.0 platform:linux-x86_64". Whoever signs a
// package builds that text with `release_trusted_comment`; the updater installs only a package whose trusted
// comment is exactly that text for the offered version and this platform, and reads a different one back
// with `read_release_trusted_comment` only to say what it names instead.
#include <string>
#include <string_view>

#include "qm-core/result.hpp"

namespace qm_app {

// The platform this program's packages are signed for.
inline constexpr std::string_view release_platform = "linux-x86_64";

struct SignedRelease {
  std::string version;
  std::string platform;
};

// "version:<version> platform:<platform>".
std::string release_trusted_comment(std::string_view version, std::string_view platform = release_platform);

// Reads the "version:" and "platform:" fields of a trusted comment (fields are separated by blanks or tabs;
// others are ignored). Fails when either is missing, empty or given twice.
qm_core::Result<SignedRelease> read_release_trusted_comment(std::string_view text);

}  // namespace qm_app
