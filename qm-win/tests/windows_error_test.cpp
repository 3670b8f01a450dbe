/*
 * Checks the platform error helpers and the text code they rely on: Win32-to-result-code
 * conversion, the text a WindowsError gives for system, sound-server and unknown codes,
 * UTF-16/UTF-8 conversion both ways, and full Unicode lower-casing. Table-driven cases stream
 * their input on failure, so the failing case is named.
 */
#include "qm-win/windows_error.hpp"

#include <gtest/gtest.h>

#include "qm-win/unicode_lower.hpp"
#include "qm-core/utf8.hpp"

namespace qm_win {
namespace {

using namespace layer;

TEST(HresultFromWin32, FollowsThePlatformRule) {
  struct Case {
    std::uint32_t win32;
    std::uint32_t expected;
  };
  // Positive Win32 codes keep their low 16 bits under the 0x8007 prefix, so 0x12345 becomes
  // 0x80072345. Zero and values that already carry the failure bit pass through unchanged.
  for (const Case& c : {Case{0, 0}, Case{5, 0x80070005}, Case{1113, 0x80070459}, Case{0x12345, 0x80072345},
                        Case{0x80004003, 0x80004003}}) {
    EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_win32(c.win32)), c.expected) << c.win32;
  }
}

TEST(WindowsError, TextSaysWhatASoundServerFailureMeansElseMessageAndCodeOrCodeAlone) {
  struct Case {
    HResult code;
    const char* text;
  };
  for (const Case& c : {
           // System codes expect the system's message followed by the code. Sound-server codes
           // expect only their meaning, and a code without a message expects its hex form alone.
           Case{E_POINTER, "Invalid pointer (0x80004003)"},
           Case{E_UNEXPECTED, "Catastrophic failure (0x8000FFFF)"},
           Case{hresult_from_win32(ERROR_NO_UNICODE_TRANSLATION),
                "No mapping for the Unicode character exists in the target multi-byte code page. (0x80070459)"},
           Case{AUDCLNT_E_DEVICE_INVALIDATED, "the device was removed"},
           Case{hresult(0x88890010), "the sound server is not running"},
           Case{hresult_from_win32(1460), "the sound server did not answer before the timeout"},
           Case{hresult(0x0000ABCD), "0x0000ABCD"},
       }) {
    EXPECT_EQ(WindowsError::from(c.code).text(), c.text);
  }
  EXPECT_EQ(WindowsError::from_win32(ERROR_ACCESS_DENIED).text(), "Access is denied. (0x80070005)");
}

TEST(Utf16, ConvertsValidTextAndRejectsUnpairedSurrogates) {
  EXPECT_EQ(qm_core::utf16_to_utf8(u"Mikrofon (Realtek\u00AE) \U0001F3A7"), "Mikrofon (Realtek\u00AE) \U0001F3A7");
  EXPECT_EQ(qm_core::utf16_to_utf8(u""), "");
  const char16_t lone_high[] = {u'a', 0xD83C, u'b'};
  const char16_t lone_low[] = {0xDFA7};
  // A high surrogate followed by a letter, or a low surrogate with nothing before it, makes the
  // whole conversion fail.
  EXPECT_FALSE(qm_core::utf16_to_utf8(std::u16string_view(lone_high, 3)));
  EXPECT_FALSE(qm_core::utf16_to_utf8(std::u16string_view(lone_low, 1)));
  EXPECT_EQ(qm_core::utf8_to_utf16("{0.0.1.00000000}.{\u00E9\U0001F3A7}"), u"{0.0.1.00000000}.{\u00E9\U0001F3A7}");
  // The literal is split so that b is not taken into the hex escape; the lone 0xFF byte becomes
  // U+FFFD.
  EXPECT_EQ(qm_core::utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
}

TEST(UnicodeLower, LowersFullUnicode) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"CABLE Output (VB-Audio Virtual Cable)", "cable output (vb-audio virtual cable)"},
           Case{"ÄÖÜ MIKROFON", "äöü mikrofon"},
           Case{"ΟΔΟΣ", "οδος"},       // final sigma
           Case{"İ", "i\u0307"},        // one letter becomes two
           Case{"ＣＡＢＬＥ", "ｃａｂｌｅ"},  // full-width letters
       }) {
    EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qm_win
