/*
 * Builds the chat webhook's message for a feedback report and cuts it to the service's limits.
 * build_payload assembles the tree: a report embed with an optional inline e-mail field and the
 * system field, plus a diagnostics embed when attachment names are given. apply_length_limits then
 * shortens strings in place through truncate_json_string, which counts characters as
 * non-continuation bytes. trim_unicode_space stands apart and is applied to the request's texts
 * before building.
 */
#include "qm-app/services/feedback/feedback_payload.hpp"

#include <fmt/format.h>

#include "qm-app/support/json_tree.hpp"
#include "qm-app/support/version.hpp"
#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {

// Exactly the Unicode White_Space code points: tab through carriage return, space, NEL, no-break
// space, and the listed general punctuation and ideographic spaces.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

json::Value text(std::string_view s) { return json::Value{std::string(s)}; }
// The tree holds numbers as doubles; every uint32 colour fits exactly.
json::Value number(std::uint32_t n) { return json::Value{static_cast<double>(n)}; }

json::Value field(bool inline_field, std::string_view name, std::string_view value) {
  return json::Value{json::Object{{"inline", json::Value{inline_field}}, {"name", text(name)}, {"value", text(value)}}};
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so each ASCII or lead byte is
  // one character.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The byte offset where the character at index `chars` starts.
std::size_t char_offset(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 0) return i;
      --chars;
    }
  // Asking for more characters than there are gives the string's size, its end.
  return i;
}

std::size_t truncate_member(json::Value& object, std::string_view key, std::size_t limit) {
  auto* v = json::find_member(object, key);
  // An absent or non-string member adds nothing to the caller's total.
  return v ? truncate_json_string(*v, limit) : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto c = qm_core::decode_utf8(s, begin);
    // A malformed sequence stops the trim just as a non-space does.
    if (!c || !is_unicode_space(c->code_point)) break;
    begin += c->length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto c = qm_core::decode_utf8(s, start);
    if (!c || start + c->length != end || !is_unicode_space(c->code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string system_field_text(const SystemTexts& system) {
  return fmt::format("**Linux**: {}\n**App Version**: {}\n**Architecture**: {}\n**CPU**: {}", system.windows,
                     version_text, system.arch, system.cpu);
}

json::Value build_payload(const Request& request, const SystemTexts& system, std::string_view timestamp,
                          const std::optional<std::vector<std::string>>& attachments) {
  std::string_view label = feedback_kind_label(request.kind);
  json::Array fields;
  // An e-mail trimmed to nothing gets no field at all.
  if (request.email && !request.email->empty()) fields.push_back(field(true, "Contact Email", *request.email));
  fields.push_back(field(false, "System Info", system_field_text(system)));

  json::Array embeds;
  embeds.push_back(json::Value{json::Object{
      {"color", number(feedback_kind_colour(request.kind))},
      {"description", text(request.description)},
      {"fields", json::Value{std::move(fields)}},
      {"timestamp", text(timestamp)},
      {"title", text(fmt::format("{} (Linux)", label))},
  }});
  if (attachments) {
    // Joined with ", ": diagnostics.txt and a.dmp give "Attached: diagnostics.txt, a.dmp".
    std::string names;
    for (const auto& name : *attachments) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    embeds.push_back(json::Value{json::Object{
        {"color", number(diagnostics_colour)},
        {"description", text("Attached: " + names)},
        {"title", text("Diagnostics")},
    }});
  }
  return json::Value{json::Object{
      {"embeds", json::Value{std::move(embeds)}},
      {"thread_name", text(fmt::format("{} (Linux): {}", label, request.title))},
      {"username", text(feedback_username)},
  }};
}

std::size_t truncate_json_string(json::Value& value, std::size_t limit) {
  auto* s = std::get_if<std::string>(&value.data);
  if (!s) return 0;
  std::size_t count = char_count(*s);
  if (count <= limit) return count;
  if (limit == 0) {
    *s = "\u2026";
    return 1;
  }
  // Example: limit 5 on "abcdefgh" keeps the bytes before character index 4, "abcd", and the
  // ellipsis makes five characters.
  s->resize(char_offset(*s, limit - 1));
  *s += "\u2026";
  return limit;
}

void apply_length_limits(json::Value& payload) {
  // The thread name is cut but not counted in the 6000 total, which covers only the embeds'
  // titles, descriptions, and field names and values.
  truncate_member(payload, "thread_name", 100);
  auto* embeds = json::find_member(payload, "embeds");
  auto* list = embeds ? std::get_if<json::Array>(&embeds->data) : nullptr;
  if (!list) return;
  std::size_t total = 0;
  for (auto& embed : *list) {
    total += truncate_member(embed, "title", 256);
    total += truncate_member(embed, "description", 4096);
    auto* fields = json::find_member(embed, "fields");
    if (auto* items = fields ? std::get_if<json::Array>(&fields->data) : nullptr) {
      for (auto& f : *items) {
        total += truncate_member(f, "name", 256);
        total += truncate_member(f, "value", 1024);
      }
    }
  }
  // Only the first embed's description absorbs the excess: a total of 6100 with a 4096-character
  // description cuts it to 3996; a description no longer than the excess becomes the lone
  // ellipsis.
  if (total <= 6000 || list->empty()) return;
  auto* description = json::find_member(list->front(), "description");
  auto* s = description ? description->as_string() : nullptr;
  if (!s) return;
  std::size_t excess = total - 6000;
  std::size_t current = char_count(*s);
  truncate_json_string(*description, current > excess ? current - excess : 0);
}

}  // namespace qm_app
