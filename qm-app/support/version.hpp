#pragma once
// The build's version texts. They are defined in one object file of their own (version.cpp, made from
// version.cpp.in with the build's QM_VERSION), so that a program linked with another definition of them
// carries another version.
#include <string_view>

namespace qm_app {

// Version, the short revision of the checkout built (none without one) and channel: the start line, crash texts, `app_info`, diagnostics.
extern const std::string_view version_text;
// The release shown in the window title and the page's badge.
extern const std::string_view release_text;
// The bare version number (the feedback upload's User-Agent, the updater's running version, the package).
extern const std::string_view version_number;
// Where users write when a report cannot be sent (`app_info`'s "supportEmail").
inline constexpr std::string_view support_email = "support@quellmark.app";

}  // namespace qm_app
