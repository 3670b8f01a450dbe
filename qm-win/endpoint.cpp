/*
 * Turns endpoint directions and platform form-factor values into the program's own values and
 * text. It also recognises virtual-cable endpoints by their lower-cased adapter and device names.
 */
#include "qm-win/endpoint.hpp"

#include <fmt/format.h>

#include "qm-win/unicode_lower.hpp"

namespace qm_win {

std::string_view direction_text(Direction direction) {
  return direction == Direction::Capture ? "Capture" : "Render";
}

layer::DataFlow data_flow(Direction direction) {
  return direction == Direction::Capture ? layer::DataFlow::Capture : layer::DataFlow::Render;
}

// Unrecognised platform values become Other with the value kept in raw. Unknown is never returned
// here and remains only as the default of a FormFactor that was never set.
FormFactor FormFactor::from_platform(std::uint32_t value) {
  namespace ff = layer::endpoint_form_factor;
  switch (value) {
    case ff::Speakers: return {Kind::Speakers, 0};
    case ff::Headphones: return {Kind::Headphones, 0};
    case ff::Headset: return {Kind::Headset, 0};
    case ff::Microphone: return {Kind::Microphone, 0};
    case ff::DigitalAudioDisplayDevice: return {Kind::DigitalDisplay, 0};
    case ff::LineLevel: return {Kind::LineLevel, 0};
    default: return {Kind::Other, value};
  }
}

std::string FormFactor::text() const {
  switch (kind) {
    case Kind::Speakers: return "Speakers";
    case Kind::Headphones: return "Headphones";
    case Kind::Headset: return "Headset";
    case Kind::Microphone: return "Microphone";
    case Kind::DigitalDisplay: return "DigitalDisplay";
    case Kind::LineLevel: return "LineLevel";
    // For example, Other with raw 42 gives "Other(42)".
    case Kind::Other: return fmt::format("Other({})", raw);
    case Kind::Unknown: break;
  }
  return "Unknown";
}

// Both names are lower-cased first, so the match ignores case. A match is the driver text anywhere
// in the adapter or device name, or a device name that starts with one of the three prefixes; for
// example, "CABLE Output (…)" matches.
bool is_cable(const Endpoint& endpoint) {
  constexpr std::string_view kDriver = "vb-audio virtual cable";
  if (to_lower_unicode(endpoint.adapter).find(kDriver) != std::string::npos) return true;
  const std::string name = to_lower_unicode(endpoint.name);
  if (name.find(kDriver) != std::string::npos) return true;
  for (std::string_view prefix : {"cable output", "cable input", "cable in 16ch"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace qm_win
