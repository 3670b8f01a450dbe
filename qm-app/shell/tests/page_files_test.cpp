#include "qm-app/shell/page_files.hpp"

#include <gtest/gtest.h>

namespace qm_app {
namespace {

const EmbeddedFile files[] = {
    {"index.html", "<!DOCTYPE html>"},
    {"img/logo.svg", "<svg/>"},
};

TEST(PageFiles, ServesOnlyTheOwnOriginsFiles) {
  struct Case {
    std::string_view uri;
    std::optional<std::string_view> bytes;
    std::string_view type;
  };
  const Case cases[] = {
      {"qm://app/index.html", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"qm://app/", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"qm://app", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"qm://app/index.html?x=1#top", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"qm://app/img/logo.svg", "<svg/>", "image/svg+xml"},
      {"qm://app/missing.js", std::nullopt, ""},
      {"qm://app/img/../index.html", std::nullopt, ""},
      {"qm://app/%69ndex.html", std::nullopt, ""},
      {"qm://app\\index.html", std::nullopt, ""},
      {"qm://apple/index.html", std::nullopt, ""},
      {"qm://app:80/index.html", std::nullopt, ""},
      {"qm://user@app/index.html", std::nullopt, ""},
      {"https://app/index.html", std::nullopt, ""},
      {"file:///etc/passwd", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto response = page_response(c.uri, files);
    // A mismatch here stops the test, so the later lines only dereference when a file is expected.
    ASSERT_EQ(response.has_value(), c.bytes.has_value()) << c.uri;
    if (!response) continue;
    EXPECT_EQ(response->bytes, *c.bytes) << c.uri;
    EXPECT_EQ(response->content_type, c.type) << c.uri;
  }
}

TEST(PageFiles, TheProgramCarriesThePageTheBridgeAndTheTrayImage) {
  auto page = page_response(page_start_uri, page_files());
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->bytes.find("<html"), std::string_view::npos);
  EXPECT_NE(page_bridge_script().find("messageHandlers.quellmark"), std::string_view::npos);
  std::string_view png = tray_image_png();
  ASSERT_GT(png.size(), 24u);
  // The eight-byte PNG signature, which page_response does not check.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian 32-bit number at byte `at`. Width and height sit at 16 and 20 because the
  // signature (8) plus the first chunk's length (4) and type (4) come first.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 64u);  // width
  EXPECT_EQ(be32(20), 64u);  // height
  // Byte 25 of the IHDR chunk is the colour type, where 6 means truecolour with alpha.
  EXPECT_EQ(png[25], 6);     // RGBA
}

}  // namespace
}  // namespace qm_app
