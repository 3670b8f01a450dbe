/*
 * Tests how engine quality words are parsed, how errors are displayed and which input counts are
 * valid for a hop size.
 */
#include "qm-core/engine.hpp"

#include <gtest/gtest.h>

namespace qm_core {
namespace {

// Matching ignores ASCII case and accepts several aliases for the same kind, such as "dtln" and
// "Low-Power" for LowPower.
TEST(EngineKindParse, AcceptedWordsIgnoreAsciiCase) {
  struct Case {
    const char* text;
    EngineKind kind;
  } cases[] = {
      {"standard", EngineKind::Standard}, {"STANDARD", EngineKind::Standard}, {"high", EngineKind::High},
      {"HIGH", EngineKind::High},         {"High-Quality", EngineKind::High}, {"low", EngineKind::LowPower},
      {"dtln", EngineKind::LowPower},     {"Low-Power", EngineKind::LowPower}, {"off", EngineKind::Off},
      {"PassThrough", EngineKind::Off},
  };
  for (const auto& c : cases) {
    auto kind = parse_engine_kind(c.text);
    ASSERT_TRUE(kind.has_value()) << c.text;
    EXPECT_EQ(*kind, c.kind) << c.text;
  }
}

// Blanks are not trimmed, so " high" and "Standard " fail. The error quotes the lowered input with
// its blanks kept.
TEST(EngineKindParse, RejectsOtherTextsWithTheLowerCasedWord) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unknown quality '' (expected standard, high, low-power or off)"},
      {" high", "unknown quality ' high' (expected standard, high, low-power or off)"},
      {"Standard ", "unknown quality 'standard ' (expected standard, high, low-power or off)"},
      {"ULTRA", "unknown quality 'ultra' (expected standard, high, low-power or off)"},
      // Only ASCII letters are lowered.
      {"HÖCH", "unknown quality 'hÖch' (expected standard, high, low-power or off)"},
  };
  for (const auto& c : cases) {
    auto kind = parse_engine_kind(c.text);
    ASSERT_FALSE(kind.has_value()) << c.text;
    EXPECT_EQ(kind.error(), c.error);
  }
}

TEST(EngineErrorText, DisplayTexts) {
  EXPECT_EQ(EngineError::input_count(100, 256).display(),
            "Speech enhancer input count 100 is not a multiple of hop size 256.");
  EXPECT_EQ(EngineError::failed("session lost").display(), "session lost");
}

// A count is valid only when it is positive and a whole multiple of the hop. 512 = 4 * 128 passes,
// while 129 leaves a remainder of 1.
TEST(EngineInputCount, ZeroAndRemaindersAreInvalid) {
  EXPECT_FALSE(valid_input_count(0, 128));
  EXPECT_FALSE(valid_input_count(129, 128));
  EXPECT_TRUE(valid_input_count(512, 128));
}

}  // namespace
}  // namespace qm_core
