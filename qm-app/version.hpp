#pragma once
// The version texts of this build.
#include <string_view>

namespace qm_app {

// Version, short source revision and channel: start line, crash texts, app_info, reports.
inline constexpr std::string_view version_text = "2.5.0 (611037e) beta";
// The release shown in the window title and the page's badge.
inline constexpr std::string_view release_text = "Windows v2.5 Beta";
// The bare version number (HTTP User-Agent).
inline constexpr std::string_view version_number = "2.5.0";
// Where users write when a report can't be sent (app_info's supportEmail).
inline constexpr std::string_view support_email = "support@quellmark.app";

}  // namespace qm_app
