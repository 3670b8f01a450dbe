#pragma once
// The build's version texts.
#include <string_view>

namespace qm_app {

// The start line, crash texts and `app_info`.
inline constexpr std::string_view version_text = "2.5.0 (611037e) beta";

}  // namespace qm_app
