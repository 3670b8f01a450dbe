/*
 * Converts between UTF-16 and UTF-8. The UTF-16 direction is a hand-written encoder that rejects
 * unpaired surrogates, while UTF-8 input goes through ICU.
 */
#include "qm-win/utf16.hpp"

#include <cstdint>

#include <unicode/unistr.h>

namespace qm_win {

namespace {

// Encodes one code point in one to four bytes, chosen by its range; e.g. U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  // One byte per unit is the least the output can need; longer encodings grow the string.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (is_high(u)) {
      if (i + 1 >= text.size() || !is_low(text[i + 1])) return std::nullopt;
      // For example, 0xD83C 0xDFA7 gives 0x10000 + (0x3C << 10) + 0x3A7 = 0x1F3A7; the ++i below
      // skips the consumed low unit.
      char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      append_utf8(out, c);
      ++i;
    } else if (is_low(u)) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  const icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Malformed UTF-8 has already become U+FFFD inside ICU; the buffer is taken out by its length.
  return std::u16string(wide.getBuffer(), static_cast<std::size_t>(wide.length()));
}

}  // namespace qm_win
