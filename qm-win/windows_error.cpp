#include "qm-win/windows_error.hpp"

#include <fmt/format.h>

namespace qm_win {

WindowsError WindowsError::from(layer::HResult code) { return WindowsError{code, layer::system_message(code)}; }

WindowsError WindowsError::from_win32(std::uint32_t code) { return from(layer::hresult_from_win32(code)); }

std::string WindowsError::text() const {
  const auto bits = static_cast<std::uint32_t>(code);
  if (message) return fmt::format("{} (0x{:08X})", *message, bits);
  return fmt::format("0x{:08X}", bits);
}

}  // namespace qm_win
