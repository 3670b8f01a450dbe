#pragma once
// A small strict JSON reader and writer.
//
// The reader takes exactly one value (RFC 8259): blanks, tabs, line feeds and carriage returns may
// surround it, anything else after it is an error. Objects keep their members in order and keep
// repeated keys, so a record reader can refuse a key that appears twice. Nesting is limited to 128
// levels so that hostile input cannot exhaust the stack.
//
// The writer emits records with their keys in the order given, compact (no white space) or pretty
// (two-space indent, ": " after a key, no line feed after the final "}"). Numbers are written as the
// shortest text that reads back to the same value at their width, a whole number keeping ".0", tiny
// and huge magnitudes in exponent form ("1e-7"); non-finite numbers are written as null. Strings
// escape only the quotation mark, the backslash and control characters.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_app::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data = nullptr;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const double* as_number() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
};

inline constexpr int max_depth = 128;

// Parses one JSON value; the error names the line and column.
qm_core::Result<Value> parse(std::string_view text);

// How a value is described in reader errors: "null", "boolean `true`", "string \"x\"", "map" ...
std::string describe(const Value& value);

// Reads the members of a record object: `field` gets the index in `keys` and the value of each member
// whose key is listed (others are skipped); a listed key given twice is refused ("duplicate field
// `{}`"), as is the first error `field` returns. The result tells which keys were present.
qm_core::Result<std::vector<bool>> read_record_members(
    const Object& object, std::span<const std::string_view> keys,
    const std::function<qm_core::Status(std::size_t index, const Value& value)>& field);

// The quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);
// The shortest round-trip text at the value's width ("-100.0", "0.001", "1e-7"), "null" when not finite.
void append_number(std::string& out, double value);
void append_number(std::string& out, float value);

// Builds one JSON text. Members are written in call order; the caller keeps begin/end balanced.
class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(Style style) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& key(std::string_view name);
  // An array holds values each begun with `element()`.
  Writer& begin_array();
  Writer& end_array();
  Writer& element();
  Writer& null();
  Writer& boolean(bool value);
  Writer& string(std::string_view value);
  Writer& string(const std::string& value) { return string(std::string_view(value)); }
  Writer& string(const char* value) { return string(std::string_view(value)); }
  Writer& string(const std::optional<std::string>& value);
  Writer& number(double value);
  Writer& number(float value);
  Writer& integer(std::uint64_t value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void newline_indent();
  Writer& open(char bracket);
  Writer& close(char bracket);

  Style style_;
  std::string out_;
  std::vector<bool> has_members_;  // one entry per open object
};

}  // namespace qm_app::json
