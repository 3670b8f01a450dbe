#pragma once
// The texts of operating-system failures, in the two forms the application shows:
//   system error text: "<message> (0x80070005)", or "0x80070005" when there is no message;
//   I/O error text:    "<message> (os error 13)".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm_core {

// A Win32-style error code as an HRESULT: a code above zero gets severity error and facility Win32
// around its low 16 bits; zero and negative values stay as they are.
constexpr std::uint32_t hresult_from_win32(std::int32_t code) {
  if (code <= 0) return static_cast<std::uint32_t>(code);
  return (static_cast<std::uint32_t>(code) & 0x0000FFFFu) | (7u << 16) | 0x80000000u;
}

// "<message> (0xXXXXXXXX)", or the code alone when there is no message. Trailing line breaks and
// blanks of the message are dropped.
std::string system_error_text(std::uint32_t hresult, std::optional<std::string_view> message);

// The system's message for an errno value followed by " (os error N)".
std::string io_error_text(int error_number);

}  // namespace qm_core
