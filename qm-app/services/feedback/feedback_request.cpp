/*
 * Reads the page's feedback request from JSON, either as an object with named members or as a
 * five-element array in key order, and maps each kind to its text, label and colour. Both forms go
 * through read_field, which dispatches on the position in keys and words type errors in one
 * format.
 */
#include "qm-app/services/feedback/feedback_request.hpp"

#include <array>

#include <fmt/format.h>

namespace qm_app {
namespace {

// The three tables share one index, and kind_from_text casts a matched position straight to
// FeedbackKind, so entry order decides which kind each text reads as.
constexpr std::array<std::string_view, 3> kind_texts = {"bug", "feature", "general"};
constexpr std::array<std::string_view, 3> kind_labels = {"Bug Report", "Feature Request", "General Feedback"};
constexpr std::array<std::uint32_t, 3> kind_colours = {0xFF6B6B, 0x4ECDC4, 0x5C6BC0};

// read_field dispatches on these positions (0 kind, 1 title, 2 description, 3 email, 4
// includeDiagnostics), and the array form reads its elements in this order.
constexpr std::array<std::string_view, 5> keys = {"kind", "title", "description", "email", "includeDiagnostics"};

std::unexpected<std::string> type_error(const json::Value& v, std::string_view expected) {
  return qm_core::fail(fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

qm_core::Result<FeedbackKind> kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kind_texts.size(); ++i)
    if (kind_texts[i] == text) return static_cast<FeedbackKind>(i);
  // Matching is exact and case-sensitive; e.g. "Bug" fails.
  return qm_core::fail(fmt::format("unknown variant `{}`, expected one of `bug`, `feature`, `general`", text));
}

qm_core::Status read_field(std::size_t index, const json::Value& v, Request& r) {
  switch (index) {
    case 0: {
      auto kind = read_feedback_kind(v);
      if (!kind) return qm_core::fail(kind.error());
      r.kind = *kind;
      return {};
    }
    case 1:
    case 2: {
      auto s = v.as_string();
      if (!s) return type_error(v, "a string");
      (index == 1 ? r.title : r.description) = *s;
      return {};
    }
    case 3:
      // A null e-mail clears it; in the array form this is how the element gives no e-mail.
      if (v.is_null()) {
        r.email.reset();
        return {};
      }
      if (auto s = v.as_string()) {
        r.email = *s;
        return {};
      }
      return type_error(v, "a string");
    // Only position 4, includeDiagnostics, reaches here.
    default:
      if (auto b = v.as_bool()) {
        r.includeDiagnostics = *b;
        return {};
      }
      return type_error(v, "a boolean");
  }
}

}  // namespace

std::string_view feedback_kind_text(FeedbackKind kind) { return kind_texts[static_cast<std::size_t>(kind)]; }
std::string_view feedback_kind_label(FeedbackKind kind) { return kind_labels[static_cast<std::size_t>(kind)]; }
std::uint32_t feedback_kind_colour(FeedbackKind kind) { return kind_colours[static_cast<std::size_t>(kind)]; }

qm_core::Result<FeedbackKind> read_feedback_kind(const json::Value& value) {
  if (auto s = value.as_string()) return kind_from_text(*s);
  if (auto o = value.as_object()) {
    // Also accepts the single-key map form, e.g. {"bug": null}; {"bug": 1} fails as not a unit
    // variant, and a map of any other size fails as a map.
    if (o->size() == 1 && o->front().second.is_null()) return kind_from_text(o->front().first);
    if (o->size() == 1) return type_error(o->front().second, "unit variant");
    return qm_core::fail(std::string("invalid type: map, expected map with a single key"));
  }
  return type_error(value, "enum FeedbackKind");
}

qm_core::Result<Request> read_request(const json::Value& value) {
  Request r;
  if (auto object = value.as_object()) {
    auto seen = json::read_record_members(*object, keys, [&r](std::size_t i, const json::Value& v) {
      return read_field(i, v, r);
    });
    if (!seen) return qm_core::fail(seen.error());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!(*seen)[i] && keys[i] != "email") return qm_core::fail(fmt::format("missing field `{}`", keys[i]));
    return r;
  }
  if (auto array = value.as_array()) {
    if (array->size() != keys.size())
      return qm_core::fail(fmt::format("invalid length {}, expected struct Request with 5 elements", array->size()));
    for (std::size_t i = 0; i < array->size(); ++i)
      if (auto ok = read_field(i, (*array)[i], r); !ok) return qm_core::fail(ok.error());
    return r;
  }
  return type_error(value, "struct Request");
}

}  // namespace qm_app
