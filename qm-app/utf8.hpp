#pragma once
// Decoding UTF-8 one character at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm_app {

struct Utf8Char {
  std::size_t length;  // bytes
  std::uint32_t code_point;
};

// The character that starts at byte `i`; absent when the bytes there are not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i);

void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace qm_app
