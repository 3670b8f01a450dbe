#pragma once
// The program's record of an audio endpoint, its direction and form factor, and the rule that
// recognises the virtual cable.
#include <cstdint>
#include <string>
#include <string_view>

#include "qm-win/audio_layer.hpp"

namespace qm_win {

// Which side of the audio stack an endpoint belongs to. The codes are the program's own; the
// platform's data-flow values are the other way round.
enum class Direction : std::uint8_t { Capture = 0, Render = 1 };

// "Capture" or "Render".
std::string_view direction_text(Direction direction);
layer::DataFlow data_flow(Direction direction);

// The endpoint's form factor; `raw` carries the platform value of `Other`.
struct FormFactor {
  enum class Kind : std::uint8_t {
    Speakers = 0,
    Headphones = 1,
    Headset = 2,
    Microphone = 3,
    DigitalDisplay = 4,
    LineLevel = 5,
    Other = 6,
    Unknown = 7,
  };
  Kind kind = Kind::Unknown;
  std::uint32_t raw = 0;

  // The form factor of a platform EndpointFormFactor value.
  static FormFactor from_platform(std::uint32_t value);
  // "Speakers", ..., "Other(6)", "Unknown".
  std::string text() const;
  bool operator==(const FormFactor&) const = default;
};

struct Endpoint {
  std::string id;
  std::string name;
  std::string adapter;
  FormFactor form_factor;
  bool is_default = false;
  bool is_default_communications = false;
  bool operator==(const Endpoint&) const = default;
};

// Whether the endpoint belongs to the VB-Audio virtual cable.
bool is_cable(const Endpoint& endpoint);

}  // namespace qm_win
