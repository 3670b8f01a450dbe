#pragma once
// UTF-8 text: checking, decoding one character at a time, lossy conversion of byte texts (paths, error
// texts from native code), and conversions to and from the UTF-16 strings of the audio layer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm_core {

struct Utf8Char {
  std::size_t length;  // bytes
  std::uint32_t code_point;
};

// The character that starts at byte `i`; absent when the bytes there are not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, std::uint32_t code_point);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string lossy_utf8(std::string_view bytes);

// UTF-8 of a UTF-16 string; none when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 of UTF-8 text; an ill-formed sequence becomes U+FFFD (one per maximal bad subpart).
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace qm_core
