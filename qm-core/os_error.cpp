/*
 * Formats OS failures as text. A system error is its message with trailing CR, LF and spaces
 * removed, followed by the code as eight uppercase hex digits. An errno value becomes the system
 * category's message followed by its number.
 */
#include "qm-core/os_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace qm_core {

std::string system_error_text(std::uint32_t hresult, std::optional<std::string_view> message) {
  if (message) {
    std::string_view m = *message;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.remove_suffix(1);
    // A message made only of blanks falls through to the code-only form, so hresult 5 gives
    // "0x00000005".
    if (!m.empty()) return fmt::format("{} (0x{:08X})", m, hresult);
  }
  return fmt::format("0x{:08X}", hresult);
}

std::string io_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

}  // namespace qm_core
