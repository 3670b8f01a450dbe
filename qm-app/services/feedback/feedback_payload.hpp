#pragma once
// The message a feedback report posts to the chat service's webhook: one object with the report embed
// (and the diagnostics embed when files go with it), held as a JSON tree written with sorted keys, and
// cut to the service's length limits.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/services/feedback/feedback_request.hpp"
#include "qm-app/support/json.hpp"

namespace qm_app {

inline constexpr std::string_view feedback_username = "Quellmark Feedback";
inline constexpr std::uint32_t diagnostics_colour = 0x808080;

// The machine texts of the report's system field.
struct SystemTexts {
  std::string windows;
  std::string arch;
  std::string cpu;
};

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The four "**Name**: value" lines of the system field, joined by line feeds.
std::string system_field_text(const SystemTexts& system);

// The payload for a request whose title, description and e-mail are already trimmed. The diagnostics
// embed is added when `attachments` is given (the names of the attached files, in order).
json::Value build_payload(const Request& request, const SystemTexts& system, std::string_view timestamp,
                          const std::optional<std::vector<std::string>>& attachments);

// Cuts a JSON string longer than `limit` characters to its first limit − 1 characters and "…"; returns
// the character count afterwards (0 for a value that is no string).
std::size_t truncate_json_string(json::Value& value, std::size_t limit);

// The webhook's limits: the thread name to 100, titles and field names to 256, descriptions to 4096,
// field values to 1024, and the first description cut further while the counted total exceeds 6000.
void apply_length_limits(json::Value& payload);

}  // namespace qm_app
