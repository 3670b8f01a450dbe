/*
 * Tests the JSON support. It covers number layout at double and float width, round trips of random
 * bit patterns, string escaping, the texts the parser takes or refuses, error positions, and the
 * Writer's compact and pretty layouts.
 */
#include "qm-app/support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace qm_app::json {
namespace {

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

std::string number_text(float v) {
  std::string s;
  append_number(s, v);
  return s;
}

TEST(JsonNumber, SixtyFourBitLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Plain decimals run from 1e-5 up to 1e15, and exponent form starts below and above that. -0.0
  // keeps its sign, and non-finite values become null.
  for (auto [value, text] : std::initializer_list<Case>{
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {-100.0, "-100.0"},
           {1.5, "1.5"},
           {0.1, "0.1"},
           {1.0 / 3.0, "0.3333333333333333"},
           {123456.789, "123456.789"},
           {0.001, "0.001"},
           {1e-5, "0.00001"},
           {1e-6, "1e-6"},
           {1e-7, "1e-7"},
           {2.5e-7, "2.5e-7"},
           {1e15, "1000000000000000.0"},
           {1e16, "1e16"},
           {1.2345e20, "1.2345e20"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e308"},
           {std::nan(""), "null"},
           {inf, "null"},
           {-inf, "null"},
       })
    EXPECT_EQ(number_text(value), text) << text;
}

TEST(JsonNumber, ThirtyTwoBitLayoutUsesTheShortestDigitsOfItsWidth) {
  struct Case {
    float value;
    const char* text;
  };
  // The float range differs: 1e-6f is still plain and 1e13f is already in exponent form. 0.1f
  // prints its own shortest digits, not those of the double it widens to.
  for (auto [value, text] : std::initializer_list<Case>{
           {-100.0f, "-100.0"},
           {0.0f, "0.0"},
           {0.1f, "0.1"},  // 0.100000001490116... as a double
           {6.0206f, "6.0206"},
           {1e-6f, "0.000001"},
           {1e-7f, "1e-7"},
           {1e12f, "1000000000000.0"},
           {1e13f, "1e13"},
           {16777216.0f, "16777216.0"},
           {std::numeric_limits<float>::quiet_NaN(), "null"},
       })
    EXPECT_EQ(number_text(value), text) << text;
}

TEST(JsonNumber, EveryTextReadsBackToTheSameValue) {
  // A fixed seed gives the same 20000 patterns on every run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // memcpy reinterprets the bits without breaking aliasing rules. NaN and infinity are skipped
    // because they write null.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    auto text = number_text(d);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    ASSERT_EQ(*parsed->as_number(), d) << text;

    // The low 32 bits make a float. `parse` yields doubles, so the float's text is read back with
    // from_chars at float width.
    auto fbits = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    auto ftext = number_text(f);
    float back = 0;
    auto [ptr, ec] = std::from_chars(ftext.data(), ftext.data() + ftext.size(), back);
    ASSERT_TRUE(ec == std::errc() && ptr == ftext.data() + ftext.size()) << ftext;
    // == treats 0.0 and -0.0 as equal, so the sign is compared on its own.
    ASSERT_EQ(std::signbit(back), std::signbit(f));
    ASSERT_EQ(back, f) << ftext;
  }
}

TEST(JsonString, EscapesOnlyQuotesBackslashesAndControls) {
  static constexpr char raw[] = "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0z\xC3\xA9\xF0\x9F\x8E\xA4";
  // The raw text holds a NUL, so its length comes from sizeof and not from the first zero byte.
  const std::string text(raw, sizeof raw - 1);
  std::string out;
  append_string(out, text);
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000z\xC3\xA9\xF0\x9F\x8E\xA4\"");
  auto back = parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->as_string(), text);
}

TEST(JsonParse, AcceptsWellFormedValues) {
  // Covers all four blank kinds, an exponent with '+', an escaped surrogate pair, an escaped "/"
  // and a repeated key.
  auto v = parse(" \t\r\n{\"a\": [1, -0.5e+2, true, false, null, \"\\u00e9\\ud83c\\udfa4\\/\"], \"a\": {}} \n");
  ASSERT_TRUE(v) << v.error();
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 2u);  // repeated keys are kept for the record readers to judge
  const Array& a = *o[0].second.as_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(*a[0].as_number(), 1.0);
  EXPECT_EQ(*a[1].as_number(), -50.0);
  EXPECT_EQ(*a[2].as_bool(), true);
  EXPECT_TRUE(a[4].is_null());
  EXPECT_EQ(*a[5].as_string(), "\xC3\xA9\xF0\x9F\x8E\xA4/");
  EXPECT_TRUE(o[1].second.as_object()->empty());
  // Underflow reads as zero, while "1e400" overflows and is refused in the next test.
  EXPECT_EQ(*parse("1e-400")->as_number(), 0.0);
}

TEST(JsonParse, RefusesMalformedText) {
  // 128 nested arrays is the deepest allowed, and one more level is refused.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(parse(deep_ok));
  // Refused: empty or blank text, trailing text or commas, unquoted keys, leading zeros, bare dots
  // and signs, lone surrogate escapes, a raw tab in a string, malformed byte sequences, and stray
  // bytes before, after or inside a value.
  for (std::string text : {
           std::string(""), std::string("   "), std::string("{} x"), std::string("{}}"), std::string("{\"a\":1,}"),
           std::string("[1,]"), std::string("[1 2]"), std::string("{a:1}"), std::string("{\"a\" 1}"),
           std::string("01"), std::string("1."), std::string(".5"), std::string("+1"), std::string("1e"),
           std::string("-"), std::string("1e400"), std::string("NaN"), std::string("tru"), std::string("nul"),
           std::string("\"a"), std::string("\"\\x\""), std::string("\"\\u12\""), std::string("\"\\ud800\""),
           std::string("\"\\udc00\""), std::string("\"\\ud800\\u0041\""), std::string("\"a\tb\""),
           std::string("\"\xC3\""), std::string("\"\xC0\x80\""), std::string("\"\xED\xA0\x80\""),
           std::string("\xEF\xBB\xBF{}"), std::string("{}\f"), std::string("[\"a\"\0]", 6), too_deep})
    EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonParse, ErrorsNameLineAndColumn) {
  auto v = parse("{\n  \"a\": 1,\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "trailing comma at line 3 column 0");
  EXPECT_EQ(parse("{} x").error(), "trailing characters at line 1 column 3");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  // The same calls build both styles. The pretty form keeps empty containers as "{}" and "[]" and
  // ends without a line feed.
  auto build = [](Writer::Style style) {
    Writer w(style);
    w.begin_object();
    w.key("a").integer(7);
    w.key("b").begin_object().key("c").null().key("d").string("x").end_object();
    w.key("e").begin_object().end_object();
    w.key("f").boolean(false);
    w.key("g").begin_array().element().integer(1).element().begin_object().key("h").null().end_object().end_array();
    w.key("i").begin_array().end_array();
    w.end_object();
    return w.take();
  };
  EXPECT_EQ(build(Writer::Style::Compact), R"({"a":7,"b":{"c":null,"d":"x"},"e":{},"f":false,"g":[1,{"h":null}],"i":[]})");
  EXPECT_EQ(build(Writer::Style::Pretty),
            "{\n  \"a\": 7,\n  \"b\": {\n    \"c\": null,\n    \"d\": \"x\"\n  },\n  \"e\": {},\n  \"f\": false,\n  \"g\": [\n    1,\n    {\n      \"h\": null\n    }\n  ],\n  \"i\": []\n}");
}

}  // namespace
}  // namespace qm_app::json
