/*
 * Lower-cases UTF-8 by decoding it into an ICU string, applying root-locale case mapping, and
 * encoding the result back to UTF-8.
 */
#include "qm-win/unicode_lower.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qm_win {

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace qm_win
