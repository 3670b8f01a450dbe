/*
 * Decodes and checks UTF-8 by hand, then converts between UTF-8 and UTF-16. Every reader goes
 * through decode_at, which yields either one well-formed character or the length of the maximal
 * ill-formed subpart at that spot. is_valid_utf8 stops at the first failure. lossy_utf8 and
 * utf8_to_utf16 skip that subpart and put one U+FFFD in its place. append_utf8 is the encoder that
 * utf16_to_utf8 uses.
 */
#include "qm-core/utf8.hpp"

namespace qm_core {
namespace {

// The well-formed character at `i`, or none; `bad` receives how many bytes the maximal ill-formed subpart
// there spans (at least 1).
std::optional<Utf8Char> decode_at(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return Utf8Char{1, b0};
  std::size_t need;
  std::uint32_t cp;
  // lo and hi bound only the second byte. The E0, ED, F0 and F4 cases narrow them, and every later
  // byte keeps the plain 80..BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 80..C1 and F5..FF never start a character; C0 and C1 could only begin overlong two-byte
    // forms.
    return std::nullopt;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end of the text is ill-formed, and bad still counts the valid
    // bytes already seen.
    if (i + k >= s.size()) return std::nullopt;
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
    // bad grows only after a byte passes. For E2 82 41 it ends at 2, so the 41 is read again as
    // its own character.
    bad = k + 1;
  }
  return Utf8Char{need, cp};
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i) {
  std::size_t bad = 0;
  return decode_at(s, i, bad);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto ch = decode_utf8(bytes, i);
    if (!ch) return false;
    i += ch->length;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0, bad = 0; i < bytes.size();) {
    if (auto ch = decode_at(bytes, i, bad)) {
      out.append(bytes.substr(i, ch->length));
      i += ch->length;
    } else {
      // U+FFFD in UTF-8. The scan resumes right after the maximal subpart, so each ill-formed run
      // costs exactly one replacement.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high(u)) {
      if (i + 1 >= text.size() || !is_low(text[i + 1])) return std::nullopt;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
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
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0, bad = 0; i < text.size();) {
    const auto ch = decode_at(text, i, bad);
    const std::uint32_t cp = ch ? ch->code_point : 0xFFFD;
    // An ill-formed run advances by its maximal subpart and yields one U+FFFD, in the same way as
    // lossy_utf8.
    i += ch ? ch->length : bad;
    if (cp >= 0x10000) {
      // Split into a surrogate pair. U+1F600 minus 0x10000 is 0xF600, whose top ten bits 0x3D and
      // low ten bits 0x200 give D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace qm_core
