#pragma once
// Conversions between the platform's UTF-16 strings and UTF-8 text.
#include <optional>
#include <string>
#include <string_view>

namespace qm_win {

// UTF-8 of a UTF-16 string; none when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 of UTF-8 text; a malformed sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace qm_win
