#pragma once
// Full Unicode lower-casing of UTF-8 text (ICU's root-locale rules: one character may become several,
// a final capital sigma becomes the final form, no language-specific rules such as the Turkish i).
#include <string>
#include <string_view>

namespace qm_win {

std::string to_lower_unicode(std::string_view text);

}  // namespace qm_win
