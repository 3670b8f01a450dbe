#pragma once
// What the page's feedback form sends: the kind of report, its title and description, an optional
// contact address and whether diagnostics go with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm-app/support/json.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

enum class FeedbackKind : std::uint8_t { Bug = 0, Feature = 1, General = 2 };

std::string_view feedback_kind_text(FeedbackKind kind);   // "bug", "feature", "general"
std::string_view feedback_kind_label(FeedbackKind kind);  // "Bug Report", "Feature Request", "General Feedback"
std::uint32_t feedback_kind_colour(FeedbackKind kind);    // 0xFF6B6B, 0x4ECDC4, 0x5C6BC0

struct Request {
  FeedbackKind kind = FeedbackKind::General;
  std::string title;
  std::string description;
  std::optional<std::string> email;
  bool includeDiagnostics = false;

  bool operator==(const Request&) const = default;
};

// The kind from its text, or from an object whose only key is that text with the value null.
qm_core::Result<FeedbackKind> read_feedback_kind(const json::Value& value);

// Reads a request: an object (unknown keys skipped; a repeated key, a missing required key or a wrong
// type refused; a missing "email" is null) or an array of the five values in key order.
qm_core::Result<Request> read_request(const json::Value& value);

}  // namespace qm_app
