/*
 * Writes a Value tree as JSON text with each object's members sorted by key, and finds members by
 * key. TreeWriter walks the tree recursively and appends to its public `out`. Arrays keep their
 * element order, objects are written through a sorted list of member pointers, and numbers pass a
 * whole-number shortcut before `append_number`. Pretty layout comes only from `newline`, which
 * indents by depth.
 */
#include "qm-app/support/json_tree.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qm_app::json {
namespace {

class TreeWriter {
 public:
  explicit TreeWriter(bool pretty) : pretty_(pretty) {}

  void value(const Value& v, int depth) {
    if (v.is_null()) {
      out += "null";
    } else if (auto b = v.as_bool()) {
      out += *b ? "true" : "false";
    } else if (auto n = v.as_number()) {
      number(*n);
    } else if (auto s = v.as_string()) {
      append_string(out, *s);
    } else if (auto a = v.as_array()) {
      out += '[';
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        value((*a)[i], depth + 1);
      }
      // Empty arrays get no line break, so they stay "[]" in pretty form, and the same holds for
      // "{}" below.
      if (!a->empty()) newline(depth);
      out += ']';
    } else if (auto o = v.as_object()) {
      std::vector<const Member*> sorted;
      sorted.reserve(o->size());
      for (const auto& m : *o) sorted.push_back(&m);
      // Stable, so members with a repeated key keep their input order; std::string comparison
      // gives ascending byte order.
      std::ranges::stable_sort(sorted, [](const Member* a, const Member* b) { return a->first < b->first; });
      out += '{';
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        append_string(out, sorted[i]->first);
        out += pretty_ ? ": " : ":";
        value(sorted[i]->second, depth + 1);
      }
      if (!sorted.empty()) newline(depth);
      out += '}';
    }
  }

  std::string out;

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out += '\n';
    out.append(2 * static_cast<std::size_t>(depth), ' ');
  }

  void number(double n) {
    constexpr double exact_limit = 9007199254740992.0;  // 2^53
    // Whole values up to 2^53 print as integers: 16739179.0 gives "16739179", -3.0 gives "-3", and
    // -0.0 gives "0" because it is not below zero. 1e17 falls through to `append_number`.
    if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) <= exact_limit) {
      if (n < 0) out += '-';
      out += std::to_string(static_cast<std::uint64_t>(std::fabs(n)));
      return;
    }
    append_number(out, n);
  }

  bool pretty_;
};

}  // namespace

std::string write_sorted(const Value& value, Writer::Style style) {
  TreeWriter w(style == Writer::Style::Pretty);
  w.value(value, 0);
  return std::move(w.out);
}

// With repeated keys only the first is found; the pointer points into the member vector, so
// growing that vector invalidates it.
Value* find_member(Value& object, std::string_view key) {
  auto* members = std::get_if<Object>(&object.data);
  if (!members) return nullptr;
  for (auto& [k, v] : *members)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace qm_app::json
