/*
 * Checks the settings record from end to end. It covers the exact pretty JSON that
 * write_settings_json produces and parse_settings reads back, the object and array forms the
 * reader accepts, and the exact error texts for what it refuses. It also covers the corrections
 * settings_after_start applies and how loading, saving and keeping damaged files aside behave on
 * disk. Each disk test works in a fresh TestFolder and then counts or lists its entries, so exact
 * counts reveal any stray temporary or kept file. Damaged files are expected to be renamed under a
 * settings.json.invalid- prefix and reported through SettingsLoad's problem and kept_as.
 */
#include "qm-app/control/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

using testing::TestFolder;

// Starts from a default Settings and lets the caller's lambda change only the fields a case cares
// about, so each expected value reads as a difference from the defaults.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST(Settings, PrettyTextIsExact) {
  EXPECT_EQ(write_settings_json(Settings{}),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"input\": null,\n"
            "  \"appsOutput\": null,\n"
            "  \"quality\": \"standard\",\n"
            "  \"echo\": true,\n"
            "  \"testAudio\": false,\n"
            "  \"launchAtLogin\": true\n"
            "}");
  Settings s{false, "{0.0.1.00000000}.{mic \"A\"\\}", "none", "high\n\x01", false, true, false};
  EXPECT_EQ(write_settings_json(s),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"input\": \"{0.0.1.00000000}.{mic \\\"A\\\"\\\\}\",\n"
            "  \"appsOutput\": \"none\",\n"
            "  \"quality\": \"high\\n\\u0001\",\n"
            "  \"echo\": false,\n"
            "  \"testAudio\": true,\n"
            "  \"launchAtLogin\": false\n"
            "}");
  // The round trip must give back an equal record, escapes included.
  EXPECT_EQ(parse_settings(write_settings_json(s)), s);
}

TEST(Settings, ReaderTakesObjectsAndArrays) {
  struct Case {
    const char* text;
    Settings expected;
  };
  // Objects may name any subset of fields in any order, and fields left out keep their defaults.
  // Unknown keys such as future are skipped even when repeated or nested, and null is accepted for
  // input and appsOutput. Arrays fill fields by position, so three elements set only enabled,
  // input and appsOutput.
  const Case cases[] = {
      {"{}", Settings{}},
      {"{\"enabled\": false}", with([](Settings& s) { s.enabled = false; })},
      {"{\"quality\": \"off\", \"testAudio\": true}", with([](Settings& s) { s.quality = "off"; s.testAudio = true; })},
      {"{\"input\": \"mic\", \"appsOutput\": null, \"future\": [1, {\"x\": null}], \"future\": 2}",
       with([](Settings& s) { s.input = "mic"; })},
      {"{\"launchAtLogin\": false, \"echo\": false}",
       with([](Settings& s) { s.launchAtLogin = false; s.echo = false; })},
      {"[]", Settings{}},
      {"[false, \"mic\", \"none\"]", with([](Settings& s) { s.enabled = false; s.input = "mic"; s.appsOutput = "none"; })},
      {"[true, null, null, \"high\", true, false, false]", with([](Settings& s) { s.quality = "high"; s.launchAtLogin = false; })},
  };
  for (const auto& c : cases) {
    auto s = parse_settings(c.text);
    // ASSERT stops this case before *s is read from a failed result, and prints the input with the
    // reader's error.
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(*s, c.expected) << c.text;
  }
}

TEST(Settings, ReaderRefusesDamagedRecords) {
  // Each text must fail: null for a boolean or quality, a repeated known key, a trailing comma or
  // trailing text, a wrong value type, an array with a bad element or eight elements, a bare
  // scalar, empty or blank input, and an unclosed container.
  for (const char* text : {
           "{\"echo\": null}", "{\"enabled\": true, \"enabled\": true}", "{\"enabled\": true,}", "{\"enabled\": true} x",
           "{\"quality\": 3}", "{\"quality\": null}", "{\"input\": false}", "{\"enabled\": \"true\"}", "[1]",
           "[true, null, null, \"high\", true, false, false, 1]", "null", "\"settings\"", "true", "12", "", " \n",
           "{\"enabled\": false", "[false,]"})
    EXPECT_FALSE(parse_settings(text)) << text;
  // Only the first error is reported, so enabled fails before the null echo is reached; numbers
  // are described as floating point, so 1 shows as 1.0.
  EXPECT_EQ(parse_settings("{\"enabled\": 1, \"echo\": null}").error(), "invalid type: floating point `1.0`, expected a boolean");
  EXPECT_EQ(parse_settings("{\"echo\": true, \"echo\": true}").error(), "duplicate field `echo`");
  EXPECT_EQ(parse_settings("7").error(), "invalid type: floating point `7.0`, expected struct Settings");
  // Eight elements, one past the seven fields, give a length error naming the expected count.
  EXPECT_EQ(parse_settings("[1,2,3,4,5,6,7,8]").error(), "invalid length 8, expected struct Settings with 7 elements");
}

TEST(Settings, StartCorrections) {
  struct Case {
    Settings loaded;
    Settings after;
  };
  // In these cases testAudio comes back cleared, and a quality of exactly "off" turns into enabled
  // false with the default quality. The match is case sensitive, since "Off" is kept as is, and
  // any other quality keeps enabled as loaded.
  const Case cases[] = {
      {with([](Settings& s) { s.testAudio = true; }), Settings{}},
      {with([](Settings& s) { s.quality = "off"; }), with([](Settings& s) { s.enabled = false; })},
      {with([](Settings& s) { s.quality = "off"; s.enabled = true; s.testAudio = true; }), with([](Settings& s) { s.enabled = false; })},
      {with([](Settings& s) { s.quality = "Off"; }), with([](Settings& s) { s.quality = "Off"; })},
      {with([](Settings& s) { s.quality = "low-power"; s.enabled = false; }), with([](Settings& s) { s.quality = "low-power"; s.enabled = false; })},
  };
  // Streaming the quality names the failing case.
  for (const auto& c : cases) EXPECT_EQ(settings_after_start(c.loaded), c.after) << c.loaded.quality;
}

TEST(Settings, LoadingFallsBackToDefaultsForAnythingDamaged) {
  TestFolder folder;
  auto path = folder / "settings.json";
  // No path and a missing file both give defaults, and loading must not create the missing file.
  EXPECT_EQ(load_settings(std::nullopt), Settings{});
  EXPECT_EQ(load_settings(path), Settings{});
  EXPECT_FALSE(std::filesystem::exists(path));

  struct Case {
    std::string text;
    Settings expected;
  };
  // Loading applies the start corrections, as the second case shows. A record that fails anywhere,
  // even after a field that parsed, gives the full defaults rather than a partial record.
  const Case cases[] = {
      {"{\"enabled\": false}", with([](Settings& s) { s.enabled = false; })},
      {"{\"quality\": \"off\", \"testAudio\": true, \"echo\": false}", with([](Settings& s) { s.enabled = false; s.echo = false; })},
      {"{\"enabled\": false, \"echo\": null}", Settings{}},
      {"{\"enabled\": false, \"input\": \"\xC3\x28\"}", Settings{}},  // not UTF-8
      {"", Settings{}},
  };
  for (const auto& c : cases) {
    testing::write_text(path, c.text);
    EXPECT_EQ(load_settings(path), c.expected) << c.text;
  }
  std::filesystem::remove(path);
  // A directory at the path cannot be read as a file, and loading must still end in defaults.
  std::filesystem::create_directory(path);  // unreadable as a file
  EXPECT_EQ(load_settings(path), Settings{});
}

TEST(Settings, SavingReplacesTheWholeFileAndCreatesFolders) {
  TestFolder folder;
  auto path = folder.path() / "a" / "b" / "settings.json";
  Settings s = with([](Settings& x) { x.quality = "high"; x.input = "mic"; });
  // Folders a and b do not exist yet, so save_settings must create them.
  save_settings(path, s);
  EXPECT_EQ(testing::read_text(path), write_settings_json(s));
  Settings shorter;
  save_settings(path, shorter);
  // An exact match proves the second save replaced the whole text and left no part of the first
  // one behind.
  EXPECT_EQ(testing::read_text(path), write_settings_json(shorter));
  std::size_t entries = 0;
  // Only settings.json may remain in folder b.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A folder in the file's place: the save fails, says why, and leaves it.
  auto blocked = folder / "blocked.json";
  // The subfolder x keeps blocked non-empty, and the checks below expect it to survive the failed
  // save.
  std::filesystem::create_directories(blocked / "x");
  auto refused = save_settings(blocked, s);
  ASSERT_FALSE(refused);
  // The error is expected to carry the operating system's code in the form "(os error N)".
  EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) ++entries;
  // The two entries are folder a and blocked; a leftover temporary file from the failed save would
  // raise the count.
  EXPECT_EQ(entries, 2u);
}

// The names are sorted so that comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Settings, AFileThatCannotBeUsedIsKeptAsideAtStartAndNeverWrittenOver) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: a folder in the file's place
    bool damaged;
    Settings expected;
  };
  // Each case runs in its own folder. damaged says whether a problem must be reported and the
  // entry moved aside; a missing text with damaged false means nothing is created.
  const Case cases[] = {
      {"no file", std::nullopt, false, Settings{}},
      {"a whole record", "{\"echo\": false}", false, with([](Settings& s) { s.echo = false; })},
      {"truncated JSON", "{\n  \"enabled\": false,\n  \"inp", true, Settings{}},
      {"not UTF-8", "{\"input\": \"\xC3\x28\"}", true, Settings{}},
      {"empty", "", true, Settings{}},
      {"a folder", std::nullopt, true, Settings{}},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    auto path = folder / "settings.json";
    if (c.text) testing::write_text(path, *c.text);
    else if (c.damaged) std::filesystem::create_directory(path);
    SettingsLoad load = load_settings_keeping_damaged(path);
    EXPECT_EQ(load.settings, c.expected) << c.name;
    EXPECT_EQ(load.problem.has_value(), c.damaged) << c.name;
    if (!c.damaged) {
      EXPECT_FALSE(load.kept_as) << c.name;
      // Without damage nothing is renamed: the folder holds the written file, or nothing when none
      // was written.
      EXPECT_EQ(names_in(folder.path()).size(), c.text ? 1u : 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(load.kept_as) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    EXPECT_TRUE(load.kept_as->filename().string().starts_with("settings.json.invalid-")) << c.name;
    if (c.text) {
      EXPECT_EQ(testing::read_text(*load.kept_as), *c.text) << c.name;
    }
    // The next save writes a new file beside the kept one.
    ASSERT_TRUE(save_settings(path, load.settings));
    // The save writes a fresh settings.json beside the kept copy instead of over it, giving two
    // entries.
    EXPECT_EQ(names_in(folder.path()).size(), 2u) << c.name;
  }
  // With no path there is nothing to inspect, so no problem is reported.
  EXPECT_FALSE(load_settings_keeping_damaged(std::nullopt).problem);
}

// A FIFO in the file's place (or any other file that is not a regular one) is never waited on: the start goes
// on with the defaults and the FIFO is moved aside like any file that cannot be used.
TEST(Settings, AFifoInTheFilesPlaceDoesNotHoldTheStart) {
  // Opening a FIFO for reading blocks until a writer appears, so the load runs on its own thread
  // and gets five seconds.
  TestFolder folder;
  auto path = folder / "settings.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { return load_settings_keeping_damaged(path); });
  const bool prompt = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!prompt) {
    // Lets the reader go, so that the test ends.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  // get() waits for the loading thread, so it must come after the reader is released.
  SettingsLoad load = loading.get();
  EXPECT_TRUE(prompt) << "the start waited on the FIFO";
  EXPECT_EQ(load.settings, Settings{});
  ASSERT_TRUE(load.problem);
  EXPECT_EQ(*load.problem, "it is not a regular file");
  ASSERT_TRUE(load.kept_as);
  // symlink_status inspects the entries themselves without opening the FIFO.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(*load.kept_as)));
}

TEST(Settings, OnlyTheNewestKeptCopiesStay) {
  TestFolder folder;
  auto path = folder / "settings.json";
  // Older copies, one of them a tenth in its second; a file of another name is never touched.
  for (std::string name : {"settings.json.invalid-20250101T000000Z", "settings.json.invalid-20250102T000000Z",
                           "settings.json.invalid-20250102T000000Z-2", "settings.json.invalid-20250102T000000Z-10",
                           "other.json.invalid-20250101T000000Z"})
    testing::write_text(folder / name, name);
  // The unclosed brace is damaged text, so keep_damaged_settings moves it aside.
  testing::write_text(path, "{");
  auto kept = keep_damaged_settings(path);
  ASSERT_TRUE(kept);
  // Of the four older settings copies, only the two suffixed ones of the later second remain
  // beside the new copy. The other.json copy is left alone.
  EXPECT_EQ(names_in(folder.path()),
            (std::vector<std::string>{"other.json.invalid-20250101T000000Z", "settings.json.invalid-20250102T000000Z-10",
                                      "settings.json.invalid-20250102T000000Z-2", kept->filename().string()}));
  // A second one in the same second gets a name of its own.
  testing::write_text(path, "[");
  auto again = keep_damaged_settings(path);
  ASSERT_TRUE(again);
  // Both copies are made within one second, so the second one needs a distinct name. The contents
  // checks show that neither copy overwrote the other.
  EXPECT_NE(again->filename(), kept->filename());
  EXPECT_EQ(testing::read_text(*again), "[");
  EXPECT_EQ(testing::read_text(*kept), "{");
}

}  // namespace
}  // namespace qm_app
