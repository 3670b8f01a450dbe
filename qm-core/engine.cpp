/*
 * Parses the quality setting into an EngineKind and formats EngineError values as user-facing
 * text.
 */
#include "qm-core/engine.hpp"

#include <fmt/format.h>

namespace qm_core {

Result<EngineKind> parse_engine_kind(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters are lowered, so "HIGH" matches. The error message shows the lowered text,
  // not the caller's.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "standard") return EngineKind::Standard;
  if (lower == "high" || lower == "high-quality") return EngineKind::High;
  if (lower == "low" || lower == "dtln" || lower == "low-power") return EngineKind::LowPower;
  if (lower == "off" || lower == "passthrough") return EngineKind::Off;
  return fail(fmt::format("unknown quality '{}' (expected standard, high, low-power or off)", lower));
}

std::string EngineError::display() const {
  // InputCount formats its two numbers into the sentence; Failed returns its stored text
  // unchanged.
  if (const auto* c = std::get_if<InputCount>(&kind))
    return fmt::format("Speech enhancer input count {} is not a multiple of hop size {}.", c->count, c->hop);
  return std::get<Failed>(kind).text;
}

}  // namespace qm_core
