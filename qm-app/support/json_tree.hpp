#pragma once
// Writing a tree of JSON values whose objects are ordered maps: every object's members come out with
// their keys in ascending byte order, whatever order they were added in. Whole numbers within ±2^53
// are written without a fraction ("16739179"), other numbers as `append_number` writes them.
#include <string>

#include "qm-app/support/json.hpp"

namespace qm_app::json {

// Compact (no white space) or pretty (two-space indent, no line feed after the last bracket).
std::string write_sorted(const Value& value, Writer::Style style);

// The member of that key, or null when the value is no object or has none.
Value* find_member(Value& object, std::string_view key);

}  // namespace qm_app::json
