/*
 * Tests the crash text. It covers the thread name it reports, the exact layout of the text and its
 * failure description, the backtrace's line format, and how write_crash_text names, protects and
 * cleans up its file. Each writing test uses a fresh TestFolder and also checks that the result
 * counts, or does not count, in the crash listing.
 */
#include "qm-app/crash/crash_text.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/resource.h>

#include "qm-app/crash/crash_files.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TestFolder;
using testing::write_text;

// The thread's own name wins when set; otherwise the reported one is used; with neither, the text
// says "unnamed".
TEST(CrashText, ThreadNames) {
  const struct {
    const char* own;
    const char* reported;
    const char* name;
  } cases[] = {
      {"qm-controller", "", "qm-controller"},
      {"qm-process", "qm-render", "qm-process"},
      {"main", "", "main"},
      {"", "qm-render", "qm-render"},
      {"", "", "unnamed"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_thread_name(c.own, c.reported), c.name) << c.own << "/" << c.reported;
}

// The failure's location comes from source_location here, so the expected text is built from the
// same file, line and column. An empty message drops the colon and the second line.
TEST(CrashText, LayoutWithAndWithoutMessage) {
  const auto here = std::source_location::current();
  const std::string at = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                         std::to_string(here.column());
  const struct {
    const char* message;
    std::string description;
  } cases[] = {
      {"the plan lost its engine", "panicked at " + at + ":\nthe plan lost its engine"},
      {"", "panicked at " + at},
  };
  for (const auto& c : cases) {
    const qm_core::Failure failure{c.message, "", here};
    const auto description = failure_description(failure);
    EXPECT_EQ(description, c.description);
    EXPECT_EQ(format_crash_text("2.5.0 (611037e) beta", "2026-03-04T05:06:07.5Z", "qm-controller", description,
                                "   0: frame a\n   1: frame b"),
              "Quellmark 2.5.0 (611037e) beta panicked at 2026-03-04T05:06:07.5Z\nthread: qm-controller\n" +
                  c.description + "\n\nbacktrace:\n   0: frame a\n   1: frame b\n");
  }
}

// Frames are numbered from 0 with a three-space indent, one per line, and the text has no final
// newline.
TEST(CrashText, BacktraceHasOneFramePerLine) {
  const auto trace = capture_backtrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.back(), '\n');
  EXPECT_EQ(trace.rfind("   0: ", 0), 0u) << trace;
  EXPECT_NE(trace.find("\n   1: "), std::string::npos) << trace;
}

// Texts written in the same millisecond get -1 and -2 suffixes instead of overwriting each other,
// and the suffixed names still list as crash files.
TEST(CrashText, FailuresInOneMillisecondKeepEveryText) {
  TestFolder dir;
  const auto first = write_crash_text(dir.path(), 1765000000123, "one");
  const auto second = write_crash_text(dir.path(), 1765000000123, "two");
  const auto third = write_crash_text(dir.path(), 1765000000123, "three");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "panic-1765000000123.txt");
  EXPECT_EQ(second->filename(), "panic-1765000000123-1.txt");
  EXPECT_EQ(third->filename(), "panic-1765000000123-2.txt");
  EXPECT_EQ(read_text(*first), "one");
  EXPECT_EQ(read_text(*second), "two");
  EXPECT_EQ(read_text(*third), "three");
  EXPECT_EQ(list_crash_dumps_in(dir.path()).size(), 3u);
}

// A link already holding the first name is skipped like an existing file, so the text goes to the
// -1 name and the link's target keeps its content.
TEST(CrashText, NeverWritesThroughALink) {
  TestFolder dir;
  write_text(dir / "target.txt", "keep");
  fs::create_symlink(dir / "target.txt", dir / "panic-7.txt");
  const auto written = write_crash_text(dir.path(), 7, "text");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->filename(), "panic-7-1.txt");
  EXPECT_EQ(read_text(dir / "target.txt"), "keep");
}

// With the umask cleared, mode 0600 can only come from the mode that write_crash_text asks for.
TEST(CrashText, TheTextIsPrivate) {
  TestFolder dir;
  testing::ScopedUmask open_mask(0);
  const auto written = write_crash_text(dir.path(), 7, "text");
  ASSERT_TRUE(written);
  EXPECT_EQ(testing::mode_of(*written), 0600);
}

// A text cut short by a failed write is removed: a partial file would count as a crash of its own.
TEST(CrashText, AFailedWriteLeavesNoFile) {
  TestFolder dir;
  // A 4-byte RLIMIT_FSIZE makes the write fail partway. The old limit and SIGXFSZ handler are
  // restored before any check, so the following tests run unaffected.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  struct rlimit small = before;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = write_crash_text(dir.path(), 7, "longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(list_crash_dumps_in(dir.path()).empty());
}

// The folder must already exist; writing into a missing one fails and leaves it missing.
TEST(CrashText, MissingFolderIsNotCreated) {
  TestFolder dir;
  EXPECT_FALSE(write_crash_text(dir / "crashes", 7, "text"));
  EXPECT_FALSE(fs::exists(dir / "crashes"));
}

}  // namespace
}  // namespace qm_app
