/*
 * Tests the feedback request reader, the string trimming and truncation helpers, and the webhook
 * payload shape. build_payload output is written with sorted keys and compared as text. The length
 * limits are checked by counting UTF-8 characters, not bytes.
 */
#include "qm-app/services/feedback/feedback_payload.hpp"

#include <gtest/gtest.h>

#include "qm-app/support/json_tree.hpp"
#include "qm-app/support/version.hpp"

namespace qm_app {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A parse failure is recorded as a test failure and returns an empty value, so the remaining cases
// still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value{};
}

TEST(FeedbackRequest, ReadsObjectsArraysAndRefusesBadShapes) {
  struct Case {
    std::string json;
    std::string error;  // empty: readable
  };
  // Objects may carry extra keys such as "x" and may omit "email". The kind may also be a one-key
  // object with a null value. The array form needs all five values in order, and numbers are
  // reported as floating point, as with "7.0".
  const Case cases[] = {
      {R"({"kind":"bug","title":"t","description":"d","email":"a@b","includeDiagnostics":true,"x":1})", ""},
      {R"({"kind":"feature","title":"t","description":"d","includeDiagnostics":false})", ""},
      {R"({"kind":{"general":null},"title":"t","description":"d","email":null,"includeDiagnostics":false})", ""},
      {R"(["bug","t","d",null,true])", ""},
      {R"({"kind":"bug","description":"d","includeDiagnostics":true})", "missing field `title`"},
      {R"({"kind":"bug","title":"t","title":"u","description":"d","includeDiagnostics":true})",
       "duplicate field `title`"},
      {R"({"kind":"crash","title":"t","description":"d","includeDiagnostics":true})",
       "unknown variant `crash`, expected one of `bug`, `feature`, `general`"},
      {R"({"kind":"bug","title":"t","description":"d","includeDiagnostics":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"bug","title":7,"description":"d","includeDiagnostics":true})",
       "invalid type: floating point `7.0`, expected a string"},
      {R"(["bug","t","d"])", "invalid length 3, expected struct Request with 5 elements"},
      {R"("bug")", "invalid type: string \"bug\", expected struct Request"},
  };
  for (const auto& c : cases) {
    auto r = read_request(parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  auto full = read_request(parse(R"({"kind":"bug","title":"t","description":"d","email":"a@b","includeDiagnostics":true})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Request{FeedbackKind::Bug, "t", "d", "a@b", true}));
  auto without_email = read_request(parse(R"({"kind":"general","title":"t","description":"d","includeDiagnostics":false})"));
  ASSERT_TRUE(without_email);
  EXPECT_FALSE(without_email->email);
}

TEST(FeedbackPayload, TrimsUnicodeSpace) {
  // No-break, ideographic and line-separator spaces count as white space and are trimmed from both
  // ends.
  EXPECT_EQ(trim_unicode_space(" \t\u00a0\u3000 hi there\u2028\n "), "hi there");
  EXPECT_EQ(trim_unicode_space("\u2003\u2003"), "");
  EXPECT_EQ(trim_unicode_space("x\u200b"), "x\u200b");  // a zero-width space is no white space
}

TEST(FeedbackPayload, TruncatesStringsByCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
    std::size_t count;
  };
  // The limit counts characters, not bytes. An over-long text keeps limit minus one characters
  // plus "…", and the return value is the count afterwards. Even a limit of 0 leaves the ellipsis,
  // counted as 1, while an empty text stays empty.
  const Case cases[] = {
      {repeat("a", 5000), 4096, repeat("a", 4095) + "\u2026", 4096},
      {repeat("a", 4096), 4096, repeat("a", 4096), 4096},
      {repeat("\u00e9", 4096), 4096, repeat("\u00e9", 4096), 4096},     // two bytes each, counted once
      {repeat("\u20ac", 101), 100, repeat("\u20ac", 99) + "\u2026", 100},  // the cut never splits a character
      {repeat("\U0001F600", 3), 2, "\U0001F600\u2026", 2},
      {"abc", 0, "\u2026", 1},
      {"", 0, "", 0},
  };
  for (const auto& c : cases) {
    json::Value v{c.text};
    EXPECT_EQ(truncate_json_string(v, c.limit), c.count) << c.text.substr(0, 20);
    EXPECT_EQ(*v.as_string(), c.expected);
  }
  // A value that is not a string is left as it is and counts as 0.
  json::Value number{3.0};
  EXPECT_EQ(truncate_json_string(number, 1), 0u);
  EXPECT_EQ(*number.as_number(), 3.0);
}

// In order: the system text, the architecture and the CPU name used in the "System Info" field.
const SystemTexts test_system{"Debian 12 6.1 (build 6.1)", "x86_64", "Test CPU"};

TEST(FeedbackPayload, WritesKeysSortedWithTheKindsTexts) {
  // The contact field goes first and is inline. The attached file names appear in a second
  // "Diagnostics" embed, and thread_name is the title with the kind's label.
  Request r{FeedbackKind::Bug, "It hums", "Hums at 50 Hz", "me@example.org", true};
  auto payload = build_payload(r, test_system, "2026-12-12T11:55:44Z",
                               std::vector<std::string>{"diagnostics.txt", "crash-1.dmp"});
  EXPECT_EQ(json::write_sorted(payload, json::Writer::Style::Pretty),
            R"json({
  "embeds": [
    {
      "color": 16739179,
      "description": "Hums at 50 Hz",
      "fields": [
        {
          "inline": true,
          "name": "Contact Email",
          "value": "me@example.org"
        },
        {
          "inline": false,
          "name": "System Info",
          "value": "**Linux**: Debian 12 6.1 (build 6.1)\n**App Version**: )json" + std::string(version_text) + R"json(\n**Architecture**: x86_64\n**CPU**: Test CPU"
        }
      ],
      "timestamp": "2026-12-12T11:55:44Z",
      "title": "Bug Report (Linux)"
    },
    {
      "color": 8421504,
      "description": "Attached: diagnostics.txt, crash-1.dmp",
      "title": "Diagnostics"
    }
  ],
  "thread_name": "Bug Report (Linux): It hums",
  "username": "Quellmark Feedback"
})json");
}

TEST(FeedbackPayload, KindsColoursAndNoContactField) {
  struct Case {
    FeedbackKind kind;
    std::string colour;
    std::string title;
  };
  // The colours are the decimal forms of the three colours paired with the kinds in the request
  // header.
  const Case cases[] = {{FeedbackKind::Bug, "16739179", "Bug Report (Linux)"},
                        {FeedbackKind::Feature, "5164484", "Feature Request (Linux)"},
                        {FeedbackKind::General, "6056896", "General Feedback (Linux)"}};
  for (const auto& c : cases) {
    // An absent email and an empty email both leave out the contact field. With no attachment
    // names there is no second embed, so the report embed is the last one.
    for (std::optional<std::string> email : {std::optional<std::string>(), std::optional<std::string>("")}) {
      auto text = json::write_sorted(build_payload({c.kind, "t", "d", email, false}, test_system, "", std::nullopt),
                                     json::Writer::Style::Compact);
      EXPECT_NE(text.find(R"({"embeds":[{"color":)" + c.colour + R"(,"description":"d","fields":[{"inline":false,"name":"System Info")"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(R"("title":")" + c.title + R"("}],"thread_name")"), std::string::npos) << text;
    }
  }
}

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(FeedbackPayload, LimitsThreadNameAndTotal) {
  // A 120-character title makes a thread name of exactly 100 characters ending in "…".
  auto payload = build_payload({FeedbackKind::General, repeat("t", 120), "d", std::nullopt, false}, test_system,
                               "", std::nullopt);
  apply_length_limits(payload);
  const std::string& thread = *json::find_member(payload, "thread_name")->as_string();
  // A 120-character title plus the label prefix is cut to exactly 100 characters ending in "…".
  EXPECT_EQ(chars(thread), 100u);
  EXPECT_TRUE(thread.ends_with("\u2026"));

  // Fill the counted total to 6150: the report's description loses 150 characters.
  std::string value_text = system_field_text(test_system);
  // These counted texts do not change during the test, apart from the diagnostics description,
  // which is counted here by its short attached-files text.
  std::size_t fixed = chars("General Feedback (Linux)") + chars("System Info") + chars(value_text) +
                      chars("Diagnostics") + chars("Attached: diagnostics.txt") + chars("Contact Email") +
                      chars("x@y.z");
  // Filling to 6150 and expecting a loss of 150 shows the counted total is held at 6000.
  std::size_t wanted_description = 6150 - fixed - 4096;  // the diagnostics description is cut at 4096 too
  auto names = std::vector<std::string>{"diagnostics.txt"};
  auto big = build_payload({FeedbackKind::General, "t", repeat("d", 4000), "x@y.z", true}, test_system, "", names);
  // Grow the diagnostics description to exactly 4096 + some, and the report's to the wanted length.
  auto& embeds = *std::get_if<json::Array>(&json::find_member(big, "embeds")->data);
  *json::find_member(embeds[1], "description") = json::Value{"Attached: diagnostics.txt" + repeat("n", 5000)};
  *json::find_member(embeds[0], "description") = json::Value{repeat("\u00e9", wanted_description + chars("Attached: diagnostics.txt"))};
  apply_length_limits(big);
  const std::string& first = *json::find_member(embeds[0], "description")->as_string();
  EXPECT_EQ(chars(first), wanted_description + chars("Attached: diagnostics.txt") - 150);
  EXPECT_TRUE(first.ends_with("\u2026"));
  // The diagnostics description is cut to 4096 first, and the rest of the excess is taken from the
  // report's description.
  EXPECT_EQ(chars(*json::find_member(embeds[1], "description")->as_string()), 4096u);
}

TEST(JsonTree, SortsKeysByBytesAndWritesWholeNumbers) {
  json::Value v{json::Object{{"b", json::Value{1.0}},
                             {"a", json::Value{json::Array{}}},
                             {"B", json::Value{json::Object{}}},
                             {"\u00e9", json::Value{-2.5}},
                             {"c", json::Value{json::Array{json::Value{true}, json::Value{nullptr}}}}}};
  // Keys are sorted by bytes, so "B" comes before "a", and "é" (lead byte 0xC3) comes last; 1.0 is
  // written as 1.
  EXPECT_EQ(json::write_sorted(v, json::Writer::Style::Compact),
            R"({"B":{},"a":[],"b":1,"c":[true,null],"é":-2.5})");
  EXPECT_EQ(json::write_sorted(v, json::Writer::Style::Pretty),
            "{\n  \"B\": {},\n  \"a\": [],\n  \"b\": 1,\n  \"c\": [\n    true,\n    null\n  ],\n  \"é\": -2.5\n}");
}

}  // namespace
}  // namespace qm_app
