/*
 * Tests how the data folder, the settings path and the log paths are chosen from an injected
 * environment. It also tests the private-folder creation used for the data folder, and RFC 3339
 * time texts. env_of lets each case list exactly the variables that are set, so an unset name and
 * a name set to "" are separate cases.
 */
#include "qm-app/platform/data_dir.hpp"

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "qm-app/platform/private_folder.hpp"
#include "qm-app/support/rfc3339.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup keeps working after the caller's map is gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The data folder's own folders are the user's alone, whatever the file-creation mask.
TEST(PrivateFolders, CreatedAndTightenedWithoutFollowingALink) {
  testing::TestFolder folder;
  // With a mask of 0, modes of exactly 0700 show that the code sets the mode itself rather than
  // leaving it to the mask.
  testing::ScopedUmask open_mask(0);
  const auto logs = folder / "data" / "logs";
  ASSERT_TRUE(create_private_folders(logs));
  EXPECT_EQ(testing::mode_of(folder / "data"), 0700);
  EXPECT_EQ(testing::mode_of(logs), 0700);
  ASSERT_TRUE(create_private_folders(logs));  // an existing folder is fine

  std::filesystem::create_directory(folder / "crashes");
  std::filesystem::permissions(folder / "crashes", std::filesystem::perms(0755));
  // An existing folder of the user's is tightened from 0755 to 0700.
  ASSERT_TRUE(create_private_folders(folder / "crashes"));
  EXPECT_EQ(testing::mode_of(folder / "crashes"), 0700);

  std::filesystem::create_directory(folder / "shared");
  std::filesystem::permissions(folder / "shared", std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(folder / "shared", folder / "reports");
  // A link to a folder is refused, and the folder it points at keeps 0755.
  EXPECT_FALSE(create_private_folders(folder / "reports"));
  EXPECT_EQ(testing::mode_of(folder / "shared"), 0755);
}

TEST(DataDir, EnvironmentRules) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  // The order checked is a non-empty QUELLMARK_DATA_DIR (even a relative one), then LOCALAPPDATA,
  // then an absolute XDG_DATA_HOME, then HOME/.local/share, then TMPDIR, then /tmp. A LOCALAPPDATA
  // that is set but empty gives the bare relative name.
  const Case cases[] = {
      {{{"QUELLMARK_DATA_DIR", "/srv/x"}, {"LOCALAPPDATA", "/l"}}, "/srv/x"},
      {{{"QUELLMARK_DATA_DIR", "rel/x"}}, "rel/x"},
      {{{"QUELLMARK_DATA_DIR", ""}, {"LOCALAPPDATA", "/l"}}, "/l/Quellmark"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/d"}}, "Quellmark"},
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/Quellmark"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Quellmark"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/Quellmark"},
      {{{"TMPDIR", "/var/tmp"}}, "/var/tmp/Quellmark"},
      {{{"HOME", ""}}, "/tmp/Quellmark"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir(env_of(c.env)), c.expected) << c.expected;
}

TEST(DataDir, SettingsLiveInTheRoamingFolderWhateverTheDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> expected;
  };
  // QUELLMARK_DATA_DIR does not move the settings; a relative XDG_CONFIG_HOME is ignored, and with
  // no HOME either there is no settings path.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}, {"QUELLMARK_DATA_DIR", "/q"}}, "/c/com.oskerd.Quellmark/settings.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/com.oskerd.Quellmark/settings.json"},
      {{{"XDG_CONFIG_HOME", "rel"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_path(env_of(c.env)), c.expected);
}

TEST(DataDir, LogPaths) {
  // Index 0 is the live file and carries no number; older files carry their index before the
  // extension.
  EXPECT_EQ(log_path_in("/d/logs", 0), "/d/logs/quellmark.log");
  EXPECT_EQ(log_path_in("/d/logs", 1), "/d/logs/quellmark.1.log");
  EXPECT_EQ(log_path_in("/d/logs", 2), "/d/logs/quellmark.2.log");
}

TEST(Rfc3339, Digits) {
  using namespace std::chrono;
  struct Case {
    sys_seconds time;
    long long nanos;
    const char* text;
  };
  auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns) {
    return std::pair{sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss}, ns};
  };
  auto c = [](std::pair<sys_seconds, long long> t, const char* text) { return Case{t.first, t.second, text}; };
  // Trailing zeros are dropped from the fraction, so 123456700 ns gives ".1234567", and up to nine
  // digits are kept. A time before 1970 keeps its whole second with the fraction added. Year 10000
  // cannot be written and gives "".
  const Case cases[] = {
      {sys_seconds{}, 0, "1970-01-01T00:00:00Z"},
      c(at(2026, 3, 4, 5, 6, 7, 0), "2026-03-04T05:06:07Z"),
      c(at(2026, 3, 4, 5, 6, 7, 500000000), "2026-03-04T05:06:07.5Z"),
      c(at(2026, 3, 4, 5, 6, 7, 123456700), "2026-03-04T05:06:07.1234567Z"),
      c(at(2024, 2, 29, 23, 59, 59, 1), "2024-02-29T23:59:59.000000001Z"),
      c(at(1969, 12, 31, 23, 59, 59, 999999999), "1969-12-31T23:59:59.999999999Z"),
      c(at(9999, 12, 31, 23, 59, 59, 100000000), "9999-12-31T23:59:59.1Z"),
      c(at(10000, 1, 1, 0, 0, 0, 0), ""),
  };
  for (const auto& k : cases) EXPECT_EQ(format_rfc3339(k.time, nanoseconds{k.nanos}), k.text) << k.text;
  EXPECT_TRUE(std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
}

}  // namespace
}  // namespace qm_app
