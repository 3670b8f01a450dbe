#pragma once
// A failed platform call: its result code and, where the system has one, its message.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qm-win/audio_layer.hpp"

namespace qm_win {

struct WindowsError {
  layer::HResult code = layer::E_UNEXPECTED;
  std::optional<std::string> message;

  // The error of a result code, with the system's message for it.
  static WindowsError from(layer::HResult code);
  // The error of a Win32 code, turned into a result code first.
  static WindowsError from_win32(std::uint32_t code);

  // The system error text: what a sound-server failure means, else the message, a blank and the code as
  // "(0x0123ABCD)", or the code alone.
  std::string text() const;
};

template <class T>
using WinResult = std::expected<T, WindowsError>;

inline std::unexpected<WindowsError> win_fail(layer::HResult code) {
  return std::unexpected<WindowsError>(WindowsError::from(code));
}

// A call that reports success without handing back its object counts as a failure with E_POINTER.
template <class T>
std::optional<WindowsError> call_failure(layer::HResult code, const std::shared_ptr<T>& object) {
  if (layer::failed(code)) return WindowsError::from(code);
  if (!object) return WindowsError::from(layer::E_POINTER);
  return std::nullopt;
}

}  // namespace qm_win
