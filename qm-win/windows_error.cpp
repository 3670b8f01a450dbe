/*
 * Builds errors from result or Win32 codes together with the system message, and renders them,
 * with a sound-server meaning taking precedence over message and code.
 */
#include "qm-win/windows_error.hpp"

#include "qm-core/os_error.hpp"

namespace qm_win {

WindowsError WindowsError::from(layer::HResult code) { return WindowsError{code, layer::system_message(code)}; }

WindowsError WindowsError::from_win32(std::uint32_t code) { return from(layer::hresult_from_win32(code)); }

std::string WindowsError::text() const {
  if (auto said = layer::sound_server_message(code)) return *said;
  return qm_core::system_error_text(static_cast<std::uint32_t>(code), message);
}

}  // namespace qm_win
