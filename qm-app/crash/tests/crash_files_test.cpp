/*
 * Tests the crash folder's file rules in crash_files.hpp: which names count as crash files, how
 * listing sorts them, which are recent, what pruning deletes, and how the "seen" marker decides
 * whether a crash is unseen. Each test builds files in a fresh TestFolder and fixes their write
 * times with utimensat, so results depend only on those times and not on when the test runs.
 */
#include "qm-app/crash/crash_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;
using testing::write_text;

// The FileTime that listing reports for the 1970 start; a file set to 3000 seconds reads back as
// epoch + 3000 * 10000000, so one second is 10000000 units.
constexpr FileTime epoch = 116444736000000000;

// Sets a file's (or a link's own) last-write time to whole seconds since 1970.
void set_time(const fs::path& path, long seconds) {
  // Access and modification times get the same value. AT_SYMLINK_NOFOLLOW changes a link's own
  // time, not its target's, which the pruning test needs for crash-link.dmp.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT here returns only from this helper, not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void add_file(const fs::path& path, long seconds) {
  write_text(path, "x");
  set_time(path, seconds);
}

std::vector<std::string> names(const std::vector<CrashFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path.filename().string());
  return out;
}

// As the cases show, panic- with .txt and crash- with .dmp match case-sensitively even with
// nothing between them. Quellmark.exe needs a .dmp ending. A trailing .tmp or ~, and the empty
// name, are all rejected.
TEST(CrashFiles, NamesThatCount) {
  const struct {
    const char* name;
    bool crash;
  } cases[] = {
      {"panic-1765000000000.txt", true}, {"panic-.txt", true},        {"panic-5-2.txt", true},
      {"crash-1-2.dmp", true},           {"crash-1-2-panic.dmp", true}, {"crash-.dmp", true},
      {"Quellmark.exe.1234.dmp", true},  {"Quellmark.exe.dmp", true},  {"Quellmark.exe.", false}, {"Quellmark.exe", false},
      {"Quellmark.exe.txt", false},      {"PANIC-1.TXT", false},       {"panic-1.TXT", false},
      {"Crash-1.dmp", false},            {"seen", false},              {"notes.txt", false},
      {"panic-1.txt.tmp", false},        {"crash-1.dmp.tmp", false},   {"panic.txt", false},
      {"crash-1-2.dmp~", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_crash_file_name(c.name), c.crash) << c.name;
}

// Only the three crash names are listed, newest first (3000, 2000, 1000). seen, notes.txt and the
// upper-case PANIC-1.TXT are left out even though they are newer.
TEST(CrashFiles, ListingKeepsCrashFilesNewestFirst) {
  TestFolder dir;
  add_file(dir / "crash-1-2.dmp", 1000);
  add_file(dir / "panic-5.txt", 3000);
  add_file(dir / "seen", 4000);
  add_file(dir / "notes.txt", 5000);
  add_file(dir / "Quellmark.exe.1234.dmp", 2000);
  add_file(dir / "PANIC-1.TXT", 6000);
  const auto files = list_crash_dumps_in(dir.path());
  EXPECT_EQ(names(files), (std::vector<std::string>{"panic-5.txt", "Quellmark.exe.1234.dmp", "crash-1-2.dmp"}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].write_time, epoch + 3000LL * 10000000);
  EXPECT_EQ(files[0].path, dir / "panic-5.txt");
}

// The four files share time 7000, so their expected order is whatever directory_iterator yields,
// after the newer panic-0.txt; this passes only if the sort keeps the folder's order for ties.
TEST(CrashFiles, EqualTimesKeepTheFoldersOrder) {
  TestFolder dir;
  for (const char* name : {"panic-1.txt", "panic-2.txt", "crash-3.dmp", "crash-4.dmp"}) add_file(dir / name, 7000);
  add_file(dir / "panic-0.txt", 8000);
  std::vector<std::string> folder_order;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename() != "panic-0.txt") folder_order.push_back(e.path().filename().string());
  auto expected = folder_order;
  expected.insert(expected.begin(), "panic-0.txt");
  EXPECT_EQ(names(list_crash_dumps_in(dir.path())), expected);
}

TEST(CrashFiles, MissingFolderListsNothing) {
  TestFolder dir;
  EXPECT_TRUE(list_crash_dumps_in(dir / "absent").empty());
  EXPECT_FALSE(has_unseen_crash_in(dir / "absent"));
}

// 604800 seconds is seven days, so the cut-off is strict: the file at exactly that age is dropped
// and the one a second younger is kept. Recent paths also come newest first.
TEST(CrashFiles, RecentMeansWithinSevenDays) {
  TestFolder dir;
  const long now = 2000000000;
  add_file(dir / "panic-old.txt", now - 604800);      // exactly seven days: not recent
  add_file(dir / "panic-new.txt", now - 604799);
  add_file(dir / "crash-1-2.dmp", now - 10);
  const auto recent = recent_crash_dumps_in(dir.path(), epoch + now * 10000000LL);
  EXPECT_EQ(recent, (std::vector<fs::path>{dir / "crash-1-2.dmp", dir / "panic-new.txt"}));
}

// Twelve texts at 10000 to 10110 seconds: the ten newest stay, so panic-0 and panic-1 go. A
// directory and a symlink with dump names must be left alone even though they are the oldest
// entries.
TEST(CrashFiles, PruningKeepsTheTenNewestCrashFilesAndNothingElse) {
  TestFolder dir;
  for (int i = 0; i < 12; ++i) add_file(dir / ("panic-" + std::to_string(i) + ".txt"), 10000 + i * 10);
  // Older than every crash file, so they would sort last if they were listed.
  add_file(dir / "notes.txt", 100);
  add_file(dir / "seen", 100);
  fs::create_directory(dir / "crash-folder.dmp");
  set_time(dir / "crash-folder.dmp", 50);
  fs::create_directory(dir / "keep");
  add_file(dir / "keep" / "inside.txt", 100);
  fs::create_symlink(dir / "keep", dir / "crash-link.dmp");
  set_time(dir / "crash-link.dmp", 60);

  prune_crash_dumps(dir.path());

  EXPECT_FALSE(fs::exists(dir / "panic-0.txt"));
  EXPECT_FALSE(fs::exists(dir / "panic-1.txt"));
  for (int i = 2; i < 12; ++i) EXPECT_TRUE(fs::exists(dir / ("panic-" + std::to_string(i) + ".txt"))) << i;
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "seen"));
  EXPECT_TRUE(fs::is_directory(dir / "crash-folder.dmp"));
  // The link itself goes; the folder it points to and its content stay.
  EXPECT_FALSE(fs::is_symlink(dir / "crash-link.dmp"));
  EXPECT_TRUE(fs::exists(dir / "keep" / "inside.txt"));
}

TEST(CrashFiles, PruningRemovesTheUnfinishedDumpsOfEndedRunsOnly) {
  TestFolder dir;
  const std::string running = std::to_string(::getpid());
  // Process ids above the system's limit never run.
  const std::string ended = "2147483600";
  const char* left[] = {"crash-1-{}-panic.dmp.tmp", "crash-1-{}.dmp.tmp"};
  for (const char* pattern : left) {
    std::string name = pattern;
    add_file(dir / name.replace(name.find("{}"), 2, ended), 100);
  }
  add_file(dir / ("crash-1-" + running + "-panic.dmp.tmp"), 100);
  add_file(dir / "notes.dmp.tmp", 100);
  add_file(dir / ("crash-1-" + ended + "-panic.dmp"), 100);

  prune_crash_dumps(dir.path());

  EXPECT_FALSE(fs::exists(dir / ("crash-1-" + ended + "-panic.dmp.tmp")));
  EXPECT_FALSE(fs::exists(dir / ("crash-1-" + ended + ".dmp.tmp")));
  EXPECT_TRUE(fs::exists(dir / ("crash-1-" + running + "-panic.dmp.tmp"))) << "a running copy's dump in progress";
  EXPECT_TRUE(fs::exists(dir / "notes.dmp.tmp"));
  EXPECT_TRUE(fs::exists(dir / ("crash-1-" + ended + "-panic.dmp")));
}

// Ten files is exactly the kept count, so nothing may go.
TEST(CrashFiles, PruningTenOrFewerDeletesNothing) {
  TestFolder dir;
  for (int i = 0; i < 10; ++i) add_file(dir / ("crash-" + std::to_string(i) + ".dmp"), 10000 + i);
  prune_crash_dumps(dir.path());
  EXPECT_EQ(list_crash_dumps_in(dir.path()).size(), 10u);
}

// A crash counts as unseen when there is no marker, or when the newest crash file is strictly
// newer than the marker. A marker alone, or a crash at or before the marker's time, counts as
// seen.
TEST(CrashFiles, UnseenRule) {
  const long marker = 5000;
  const struct {
    const char* label;
    bool crash_file;
    bool seen_marker;
    long newest;
    bool unseen;
  } cases[] = {
      {"nothing at all", false, false, 0, false},
      {"only the marker", false, true, 0, false},
      {"crash and no marker", true, false, 1000, true},
      {"crash older than the marker", true, true, marker - 1, false},
      {"crash as old as the marker", true, true, marker, false},
      {"crash newer than the marker", true, true, marker + 1, true},
  };
  for (const auto& c : cases) {
    TestFolder dir;
    if (c.crash_file) add_file(dir / "panic-1.txt", c.newest);
    // The older dump beside the text shows that only the newest crash file is compared with the
    // marker.
    if (c.crash_file) add_file(dir / "crash-1-2.dmp", c.newest - 100);
    if (c.seen_marker) add_file(dir / "seen", marker);
    // A newer non-crash file is present in every case and must never make a crash unseen.
    add_file(dir / "notes.txt", marker + 100);
    EXPECT_EQ(has_unseen_crash_in(dir.path()), c.unseen) << c.label;
  }
}

// Marking creates the missing data/crashes folders and an empty marker. Marking again hides the
// crash at 1000 seconds; a crash at 4000000000 seconds, later than any run of the test, is unseen
// again.
TEST(CrashFiles, MarkingSeenCreatesTheFolderAndClearsUnseen) {
  TestFolder dir;
  const auto crashes = dir / "data" / "crashes";
  mark_crashes_seen_in(crashes);
  ASSERT_TRUE(fs::is_regular_file(crashes / "seen"));
  EXPECT_EQ(fs::file_size(crashes / "seen"), 0u);

  add_file(crashes / "panic-1.txt", 1000);
  set_time(crashes / "seen", 500);
  EXPECT_TRUE(has_unseen_crash_in(crashes));
  mark_crashes_seen_in(crashes);  // the marker's time becomes now
  EXPECT_FALSE(has_unseen_crash_in(crashes));
  add_file(crashes / "panic-2.txt", 4000000000);
  EXPECT_TRUE(has_unseen_crash_in(crashes));
}

// A symlink named seen is replaced by a real empty file, and the file it pointed at keeps its
// text.
TEST(CrashFiles, MarkingSeenReplacesALinkInsteadOfWritingThroughIt) {
  TestFolder dir;
  write_text(dir / "elsewhere.txt", "keep");
  fs::create_symlink(dir / "elsewhere.txt", dir / "seen");
  mark_crashes_seen_in(dir.path());
  EXPECT_FALSE(fs::is_symlink(dir / "seen"));
  EXPECT_EQ(fs::file_size(dir / "seen"), 0u);
  EXPECT_EQ(testing::read_text(dir / "elsewhere.txt"), "keep");
}

}  // namespace
}  // namespace qm_app
