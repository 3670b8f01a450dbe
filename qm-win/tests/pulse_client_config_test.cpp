#include "qm-win/pulse_client_config.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm_win::pulse {
namespace {

namespace fs = std::filesystem;

class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-client-config.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Creates `relative` under the test's folder; its full path.
  fs::path touch(const std::string& relative, const std::string& text = "") {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }
  fs::path root_;
};

// Which files libpulse reads, for each place the settings can be: the named file wins, then the user's (its
// folder as PULSE_CONFIG_PATH, XDG_CONFIG_HOME or HOME gives it), then the system's; each with its ".d" files.
TEST_F(ClientConfigTest, TheFilesAreTheOnesLibpulseWouldRead) {
  touch("etc/client.conf");
  touch("etc/client.conf.d/20-b.conf");
  touch("etc/client.conf.d/10-a.conf");
  touch("etc/client.conf.d/notes.txt");
  touch("home/.config/pulse/client.conf");
  touch("xdg/pulse/client.conf");
  touch("xdg/pulse/client.conf.d/50-x.conf");
  touch("pcp/client.conf");
  fs::create_directories(root_ / "empty-home");
  const fs::path system = root_ / "etc/client.conf";
  const std::string r = root_.string();
  struct Case {
    const char* what;
    ClientConfigEnv env;
    fs::path system;
    std::vector<std::string> files;  // relative to the test's folder
  };
  const std::vector<Case> cases = {
      {"the named file, even if the user has one", {r + "/named.conf", std::nullopt, r + "/xdg", r + "/home"}, system, {"named.conf"}},
      {"an empty name: libpulse's built-in settings", {"", std::nullopt, r + "/xdg", r + "/home"}, system, {}},
      {"PULSE_CONFIG_PATH's file", {std::nullopt, r + "/pcp", r + "/xdg", r + "/home"}, system, {"pcp/client.conf"}},
      {"XDG_CONFIG_HOME's file and its .d",
       {std::nullopt, std::nullopt, r + "/xdg", r + "/home"},
       system,
       {"xdg/pulse/client.conf", "xdg/pulse/client.conf.d/50-x.conf"}},
      {"HOME's file", {std::nullopt, std::nullopt, std::nullopt, r + "/home"}, system, {"home/.config/pulse/client.conf"}},
      {"no user file: the system's, its .d by name",
       {std::nullopt, std::nullopt, std::nullopt, r + "/empty-home"},
       system,
       {"etc/client.conf", "etc/client.conf.d/10-a.conf", "etc/client.conf.d/20-b.conf"}},
      {"an empty XDG_CONFIG_HOME counts as unset", {std::nullopt, std::nullopt, "", r + "/home"}, system, {"home/.config/pulse/client.conf"}},
      {"nothing at all", {std::nullopt, std::nullopt, std::nullopt, r + "/empty-home"}, root_ / "none.conf", {}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> expected;
    for (const std::string& f : c.files) expected.push_back(root_ / f);
    EXPECT_EQ(client_config_files(c.env, c.system), expected) << c.what;
  }
}

TEST_F(ClientConfigTest, TheTextIncludesEachFileInOrderThenTurnsSharedMemoryOff) {
  const std::vector<fs::path> files = {"/etc/pulse/client.conf", "/home/a b/.config/pulse/client.conf"};
  auto text = client_config_text(files);
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto first = text->find(".include /etc/pulse/client.conf\n");
  const auto second = text->find(".include /home/a b/.config/pulse/client.conf\n");
  const auto off = text->find("\nenable-shm = no\n");
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  ASSERT_NE(off, std::string::npos) << *text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, off) << "the user's settings must not turn shared memory back on";
  // The settings syntax ends a line at a comment sign: such a name cannot be included.
  for (const char* name : {"/home/a#b/client.conf", "/home/a;b/client.conf", "/home/a\nb/client.conf"})
    EXPECT_FALSE(client_config_text(std::vector<fs::path>{name}).has_value()) << name;
}

// The file is written, named in PULSE_CLIENTCONFIG and carries what the environment named before; a second
// copy of the program that inherits the variable leaves the file as it is, and never includes the file itself.
TEST_F(ClientConfigTest, UsingTheFileNamesItAndKeepsTheSettingsNamedBefore) {
  const char* saved = std::getenv("PULSE_CLIENTCONFIG");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  const fs::path user = touch("user.conf", "default-sink = headset\n");
  const fs::path own = root_ / "own" / "pulse-client.conf";
  fs::create_directories(own.parent_path());
  ASSERT_EQ(setenv("PULSE_CLIENTCONFIG", user.c_str(), 1), 0);

  auto used = use_client_config_without_shared_memory(own);
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_EQ(std::string(std::getenv("PULSE_CLIENTCONFIG")), own.string());
  const std::string text = read(own);
  EXPECT_NE(text.find(".include " + user.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("enable-shm = no\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The next copy: the variable names the file already.
  used = use_client_config_without_shared_memory(own);
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_EQ(read(own), text);

  // The file gone meanwhile: written again from the user's and system's places, never including itself.
  fs::remove(own);
  used = use_client_config_without_shared_memory(own);
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_EQ(read(own).find(".include " + own.string()), std::string::npos) << read(own);
  EXPECT_NE(read(own).find("enable-shm = no\n"), std::string::npos);

  if (restore) setenv("PULSE_CLIENTCONFIG", restore->c_str(), 1);
  else unsetenv("PULSE_CLIENTCONFIG");
}

}  // namespace
}  // namespace qm_win::pulse
