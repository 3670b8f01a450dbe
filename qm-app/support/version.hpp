#pragma once
// The build's version texts.
#include <string_view>

namespace qm_app {

// Version, short source revision and channel: the start line, crash texts, `app_info`, diagnostics.
inline constexpr std::string_view version_text = "2.5.0 (611037e) beta";
// The release shown in the window title and the page's badge.
inline constexpr std::string_view release_text = "Linux v2.5 Beta";
// The bare version number (the feedback upload's User-Agent).
inline constexpr std::string_view version_number = "2.5.0";
// Where users write when a report cannot be sent (`app_info`'s "supportEmail").
inline constexpr std::string_view support_email = "support@quellmark.app";

}  // namespace qm_app
