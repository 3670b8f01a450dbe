/*
 * Tests open_in_explorer on Linux with a script named xdg-open placed first on PATH. The first
 * test checks that each target reaches the opener as exactly one argument, that relative targets
 * are made absolute against the working directory, and that no ended child process is left
 * unreaped. The second test checks that opener exit codes 3 and 4, and a missing opener, are
 * reported as failures.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qm-app/commands/app_commands.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  // Each numeric /proc entry has a stat file. Entries without one, or that vanish while being
  // read, are skipped by the getline check.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; the name may hold blanks, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    // After the last ')' come the state letter and then the parent pid.
    rest >> state >> ppid;
    if (ppid == static_cast<long>(getpid()) && state == 'Z') ++zombies;
  }
  return zombies;
}

TEST(OpenInExplorer, PassesOneAbsoluteArgumentAndReapsTheOpener) {
  testing::TestFolder folder;
  auto bin = folder / "bin";
  std::filesystem::create_directories(bin);
  // The script writes the argument count and then each argument on its own line to a temporary
  // file, and renames it. The test therefore never reads a half-written file.
  testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$OPENED_TO.tmp\"\nmv \"$OPENED_TO.tmp\" \"$OPENED_TO\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The script's folder comes first, so it is found before any system opener.
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  struct Case {
    std::string target;
    std::string argument;
  };
  const auto cwd = std::filesystem::current_path();
  // A path containing shell metacharacters passes unchanged. "-n --version" and "reports" are
  // joined to the working directory, so neither can be read as options.
  const Case cases[] = {
      {"https://shop.vb-audio.com/en/win-apps/11-vb-cable.html", "https://shop.vb-audio.com/en/win-apps/11-vb-cable.html"},
      {(folder / "a folder; $(x)").string(), (folder / "a folder; $(x)").string()},
      {"-n --version", (cwd / "-n --version").string()},
      {"reports", (cwd / "reports").string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto out = folder / ("opened" + std::to_string(n++));
    testing::ScopedEnv to("OPENED_TO", out.string());
    EXPECT_TRUE(open_in_explorer(c.target));
    // The opener may run after open_in_explorer returns, so the test polls for its output for up
    // to 10 s.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !std::filesystem::exists(out) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(testing::read_text(out), "1\n" + c.argument + "\n");
  }
  int zombies = zombie_children();
  // Reaping can lag behind the child's exit, so the count is re-read for up to 10 s before it must
  // be zero.
  for (auto until = std::chrono::steady_clock::now() + 10s; zombies > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    zombies = zombie_children();
  }
  EXPECT_EQ(zombies, 0);
}

// An opener with no app for the target (xdg-open ends with 3 or 4), or none at all, is a failure.
TEST(OpenInExplorer, AnOpenerThatFindsNoAppOrIsMissingFails) {
  testing::TestFolder folder;
  auto bin = folder / "bin";
  std::filesystem::create_directories(bin);
  for (int code : {3, 4}) {
    testing::write_text(bin / "xdg-open", "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Only the script's folder is on PATH, so no other opener can answer.
    testing::ScopedEnv path("PATH", bin.string());
    auto opened = open_in_explorer(folder.path().string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "xdg-open ended with " + std::to_string(code));
  }
  // With no opener left on PATH, the call must fail as well.
  std::filesystem::remove(bin / "xdg-open");
  testing::ScopedEnv path("PATH", bin.string());
  EXPECT_FALSE(open_in_explorer(folder.path().string()));
}

}  // namespace
}  // namespace qm_app
