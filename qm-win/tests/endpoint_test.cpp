/*
 * Checks the small helpers behind endpoint descriptions: the text and platform flow of each
 * direction, the mapping of platform form-factor numbers to kinds with their display text, and
 * whether an endpoint's name or adapter marks it as the virtual cable. Each test walks a table of
 * cases through one function and streams the failing input with the assertion.
 */
#include "qm-win/endpoint.hpp"

#include <gtest/gtest.h>

namespace qm_win {
namespace {

using Kind = FormFactor::Kind;

TEST(Direction, TextAndPlatformFlow) {
  EXPECT_EQ(direction_text(Direction::Capture), "Capture");
  EXPECT_EQ(direction_text(Direction::Render), "Render");
  EXPECT_EQ(data_flow(Direction::Capture), layer::DataFlow::Capture);
  EXPECT_EQ(data_flow(Direction::Render), layer::DataFlow::Render);
  // The two enums number Capture differently (0 here, 1 on the platform), so a direction has to
  // reach the platform through data_flow, never through a cast.
  EXPECT_EQ(static_cast<int>(Direction::Capture), 0);
  EXPECT_EQ(static_cast<int>(layer::DataFlow::Capture), 1);
}

TEST(FormFactor, MapsPlatformValuesAndNamesThem) {
  struct Case {
    std::uint32_t platform;
    Kind kind;
    std::uint32_t raw;
    const char* text;
  };
  for (const Case& c : {
           // Only 1 to 5 and 9 get kinds of their own; 0, 6 to 8 and everything above 9 become
           // Other, which alone keeps the platform number in raw and shows it in its text.
           Case{1, Kind::Speakers, 0, "Speakers"},
           Case{3, Kind::Headphones, 0, "Headphones"},
           Case{5, Kind::Headset, 0, "Headset"},
           Case{4, Kind::Microphone, 0, "Microphone"},
           Case{9, Kind::DigitalDisplay, 0, "DigitalDisplay"},
           Case{2, Kind::LineLevel, 0, "LineLevel"},
           Case{0, Kind::Other, 0, "Other(0)"},
           Case{6, Kind::Other, 6, "Other(6)"},
           Case{7, Kind::Other, 7, "Other(7)"},
           Case{8, Kind::Other, 8, "Other(8)"},
           Case{10, Kind::Other, 10, "Other(10)"},
           Case{4294967295u, Kind::Other, 4294967295u, "Other(4294967295)"},
       }) {
    const FormFactor f = FormFactor::from_platform(c.platform);
    EXPECT_EQ(f.kind, c.kind) << c.platform;
    EXPECT_EQ(f.raw, c.raw) << c.platform;
    EXPECT_EQ(f.text(), c.text);
  }
  // A FormFactor never read from the platform is Unknown, not Other, and the two kinds sit at 6
  // and 7.
  EXPECT_EQ(FormFactor{}.text(), "Unknown");
  EXPECT_EQ(static_cast<int>(Kind::Other), 6);
  EXPECT_EQ(static_cast<int>(Kind::Unknown), 7);
}

TEST(IsCable, RecognisesTheVirtualCable) {
  struct Case {
    const char* name;
    const char* adapter;
    bool cable;
  };
  for (const Case& c : {
           // A name counts when it starts with CABLE and a whole Input, Output or In 16ch, in any
           // ASCII case; the VB-Audio Virtual Cable phrase counts in either field, but not split
           // across both.
           Case{"CABLE Output", "", true},
           Case{"CABLE Input", "", true},
           Case{"CABLE In 16ch", "", true},
           Case{"cable output (VB-Audio Virtual Cable)", "", true},
           Case{"Cable Input (2- something)", "", true},
           Case{"CABLE INPUT", "Realtek", true},
           Case{"Speakers", "VB-Audio Virtual Cable", true},
           Case{"Speakers", "vb-audio VIRTUAL cable driver", true},
           Case{"My VB-AUDIO Virtual Cable mic", "", true},
           Case{"ＣＡＢＬＥ Output", "", false},  // full-width letters lower to full-width
           Case{"CABLE", "", false},
           Case{"CABLE In", "", false},
           Case{"CABLE In 16", "", false},
           Case{"cable", "cable", false},
           Case{"Line (CABLE Input)", "", false},
           Case{" CABLE Output", "", false},
           Case{"Speakers (Realtek(R) Audio)", "Realtek(R) Audio", false},
           Case{"Microphone Array", "Intel Smart Sound", false},
           Case{"VB-Audio Virtual", "Cable", false},
       }) {
    Endpoint e;
    e.name = c.name;
    e.adapter = c.adapter;
    EXPECT_EQ(is_cable(e), c.cable) << c.name << " / " << c.adapter;
  }
}

}  // namespace
}  // namespace qm_win
