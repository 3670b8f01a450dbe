#pragma once
// A result that carries a value or an English error text.
#include <expected>
#include <string>
#include <utility>

namespace qm_core {

template <class T>
using Result = std::expected<T, std::string>;

// Status of an operation that yields nothing but may fail.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace qm_core
