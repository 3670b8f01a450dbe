/*
 * Parses JSON text into Value trees and writes values back out as JSON text. Parser walks the text
 * once with a single position, reading values by recursive descent, and keeps the message of the
 * first error together with its line and column. Nesting deeper than max_depth is refused. On the
 * writing side, append_string escapes strings and append_number writes shortest round-trip
 * numbers. Writer builds a document from begin, key, element and value calls, using a stack that
 * records whether each open container already has members.
 */
#include "qm-app/support/json.hpp"

#include "qm-core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace qm_app::json {
namespace {

// The one-letter escapes of strings: the letter after the backslash and the character it stands for.
constexpr std::pair<char, char> short_escapes[] = {{'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'f', '\f'},
                                                   {'n', '\n'}, {'r', '\r'},   {'t', '\t'}};

// Holds a view of the text, not a copy, so the text must outlive the parse. pos_ only moves
// forward, except to point an error at an escape letter.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  qm_core::Result<Value> document() {
    skip_blanks();
    // Empty or all-blank text fails here.
    if (at_end()) return error("EOF while parsing a value");
    Value v;
    if (!value(v, 0)) return qm_core::fail(error_);
    skip_blanks();
    if (!at_end()) return error("trailing characters");
    return v;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  std::unexpected<std::string> error(std::string_view what) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') { ++line; column = 0; } else { ++column; }
    }
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return std::unexpected<std::string>(error_);
  }
  // Lets the recursive readers report failure as false, leaving the message in error_.
  bool fail(std::string_view what) { (void)error(what); return false; }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != c) return fail("expected ident");
      ++pos_;
    }
    return true;
  }

  // depth counts the open arrays and objects. It rises only on entering one, and members checks it
  // before reading any member.
  bool value(Value& out, int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n': if (!literal("null")) return false; out.data = nullptr; return true;
      case 't': if (!literal("true")) return false; out.data = true; return true;
      case 'f': if (!literal("false")) return false; out.data = false; return true;
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out.data = std::move(text);
        return true;
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail("expected value");
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the JSON number grammar by hand before from_chars converts the text, because from_chars
  // would also accept forms that JSON forbids, such as the leading zero of "01".
  bool number(Value& out) {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must be the whole integer part: "0.5" passes, "012" fails here.
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (!digits()) {
      return fail("invalid number");
    }
    bool has_exponent = false, negative_exponent = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      has_exponent = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) negative_exponent = peek() == '-', ++pos_;
      if (!digits()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    std::string_view text = s_.substr(start, pos_ - start);
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars reports out of range for both overflow and underflow. The sign of the exponent
    // tells them apart, or, with no exponent, a zero integer part does: "1e-400" becomes 0,
    // "-1e-400" becomes -0.0, and "1e400" fails.
    if (ec == std::errc::result_out_of_range) {
      // Too small to represent reads as zero; too large is refused.
      std::string_view mantissa = text.substr(text[0] == '-' ? 1 : 0);
      bool tiny = has_exponent ? negative_exponent : mantissa.starts_with("0");
      if (!tiny) return fail("number out of range");
      v = text[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return fail("invalid number");
    }
    out.data = v;
    return true;
  }

  // Reads exactly four hex digits of either case: "00e9" gives 0*4096 + 0*256 + 14*16 + 9 = 233.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  // Called with pos_ on the opening quote. Raw bytes below 0x20 are refused and escapes are
  // decoded; any other text is copied only after decode_utf8 accepts it as one UTF-8 character.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') { ++pos_; return true; }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        char e = peek();
        ++pos_;
        if (e == '/') {
          out += '/';
          continue;
        }
        if (auto it = std::ranges::find(short_escapes, e, &std::pair<char, char>::first); it != std::end(short_escapes)) {
          out += it->second;
          continue;
        }
        if (e != 'u') {
          // Steps back so the error's column points at the escape letter rather than past it.
          --pos_;
          return fail("invalid escape");
        }
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        qm_core::append_utf8(out, cp);
        continue;
      }
      auto ch = qm_core::decode_utf8(s_, pos_);
      if (!ch) return fail("invalid unicode code point");
      out.append(s_.substr(pos_, ch->length));
      pos_ += ch->length;
    }
  }

  // The members of an array or object after its opening bracket: `item` reads one member, the
  // members are separated by commas and end with `close`.
  template <class Item>
  bool members(char close, const char* eof_text, const char* separator_text, int depth, Item&& item) {
    // The check comes before the bracket is consumed, so the error points at the bracket that went
    // too deep.
    if (depth > max_depth) return fail("recursion limit exceeded");
    ++pos_;
    skip_blanks();
    if (!at_end() && peek() == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_blanks();
      if (!item()) return false;
      skip_blanks();
      if (at_end()) return fail(eof_text);
      if (peek() == close) {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail(separator_text);
      ++pos_;
      skip_blanks();
      // A member must follow each comma: "[1,]" fails here as a trailing comma, and "[1 2]" fails
      // above with the separator text.
      if (!at_end() && peek() == close) return fail("trailing comma");
    }
  }

  // A partly read array is stored in out even on failure, but document discards the value whenever
  // value answers false.
  bool array(Value& out, int depth) {
    Array items;
    bool ok = members(']', "EOF while parsing a list", "expected `,` or `]`", depth, [&] {
      Value item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      return true;
    });
    out.data = std::move(items);
    return ok;
  }

  // Each key and value pair is appended with emplace_back in text order; repeated keys are not
  // checked here.
  bool object(Value& out, int depth) {
    Object fields;
    bool ok = members('}', "EOF while parsing an object", "expected `,` or `}`", depth, [&] {
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_blanks();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_blanks();
      Value item;
      if (!value(item, depth)) return false;
      fields.emplace_back(std::move(key), std::move(item));
      return true;
    });
    out.data = std::move(fields);
    return ok;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Lays out the shortest round-trip digits of a finite value. `fixed_limit` is the largest decimal
// exponent written without an exponent, `small_limit` the smallest (both exclusive of the exponent
// form): 16 and -5 for 64-bit values, 13 and -6 for 32-bit ones.
template <class F>
void append_shortest(std::string& out, F value, int fixed_limit, int small_limit) {
  // NaN and infinities have no JSON form and are written as null. Zero keeps its sign, so -0.0
  // writes "-0.0".
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Scientific form of the shortest digits: "d[.ddd]e[+-]xx".
  char buf[64];
  // to_chars in scientific form without a precision yields the shortest digits that read back to
  // the same value, such as "1.2345e+03" for 1234.5. Removing the dot leaves the digits "12345",
  // and the exponent 3 is read separately.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  std::string mantissa;
  for (char c : sci.substr(0, e))
    if (c != '.') mantissa += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp10);
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
  int length = static_cast<int>(mantissa.size());
  int kk = exp10 + 1;  // position of the decimal point: 10^(kk-1) <= value < 10^kk
  int k = kk - length;
  // Worked doubles (fixed_limit 16, small_limit -5): 100 has digits "1", kk 3 and k 2, and writes
  // "100.0". 1234.5 has kk 4 inside its digits and writes "1234.5". 0.001 has kk -2 and writes
  // "0.001". 1e-6 has kk -5, which is not above small_limit, so it writes "1e-6". 1e16 has kk 17
  // and writes "1e16".
  if (k >= 0 && kk <= fixed_limit) {
    out += mantissa;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= fixed_limit) {
    out.append(mantissa, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(mantissa, static_cast<std::size_t>(kk));
  } else if (kk > small_limit && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += mantissa;
  } else {
    // The exponent form keeps one digit before the dot and writes the exponent with no plus sign
    // or padding.
    out += mantissa[0];
    if (length > 1) {
      out += '.';
      out.append(mantissa, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

qm_core::Result<Value> parse(std::string_view text) { return Parser(text).document(); }

// Scalars carry their text in the same form the writers produce, so 1.5 reads as floating point
// `1.5`; arrays and objects give only their kind.
std::string describe(const Value& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(double d) const {
      std::string s;
      append_number(s, d);
      return fmt::format("floating point `{}`", s);
    }
    std::string operator()(const std::string& s) const {
      std::string q;
      append_string(q, s);
      return "string " + q;
    }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

// Each object member is matched to keys by linear search. Names not in keys are skipped, a
// repeated known name fails, and the first error from field ends the reading. The result has one
// flag per key, set when that key was present.
qm_core::Result<std::vector<bool>> read_record_members(
    const Object& object, std::span<const std::string_view> keys,
    const std::function<qm_core::Status(std::size_t index, const Value& value)>& field) {
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, item] : object) {
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key) ++index;
    if (index == keys.size()) continue;
    if (seen[index]) return qm_core::fail(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    if (auto ok = field(index, item); !ok) return qm_core::fail(ok.error());
  }
  return seen;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (auto it = std::ranges::find(short_escapes, ch, &std::pair<char, char>::second); it != std::end(short_escapes)) {
      out += '\\';
      out += it->first;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

void append_number(std::string& out, double value) { append_shortest(out, value, 16, -5); }
// Floats use their own shortest digits, so 0.1f writes "0.1" rather than the digits of its widened
// double.
void append_number(std::string& out, float value) { append_shortest(out, value, 13, -6); }

// Indents two spaces per open container, counted from the stack depth at the moment of the call.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_members_.size(), ' ');
}

Writer& Writer::open(char bracket) {
  out_ += bracket;
  has_members_.push_back(false);
  return *this;
}

// A container that got no members closes on the same line, so an empty object is "{}" in both
// styles. In Pretty style a filled container closes on its own line at the parent's indent,
// because the stack has already been popped.
Writer& Writer::close(char bracket) {
  bool had = has_members_.back();
  has_members_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent();
  out_ += bracket;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

// Writes the comma before every member but the first and, in Pretty style, starts the member's
// line. key calls it for objects; an array's values need an explicit call before each one, because
// the value writers add no separators.
Writer& Writer::element() {
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  element();
  append_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  return *this;
}

Writer& Writer::null() {
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view value) {
  append_string(out_, value);
  return *this;
}

// An empty optional writes null, not an empty string.
Writer& Writer::string(const std::optional<std::string>& value) {
  return value ? string(std::string_view(*value)) : null();
}

Writer& Writer::number(double value) {
  append_number(out_, value);
  return *this;
}

Writer& Writer::number(float value) {
  append_number(out_, value);
  return *this;
}

// Written as plain decimal digits with no ".0", unlike number, and without passing through double,
// so values above 2^53 keep every digit.
Writer& Writer::integer(std::uint64_t value) {
  out_ += std::to_string(value);
  return *this;
}

}  // namespace qm_app::json
