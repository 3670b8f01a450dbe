/*
 * Tests the file logger. It covers which targets pass at which level, the line layout and writing
 * through the logging facade. It covers size-based rotation over three files and how rotation
 * fails, and opening the log only once its folder exists. It checks that the file is kept private,
 * that anything but a regular file of its own is refused, and that two threads never mix lines.
 * logger_at fakes the live file's length so rotation is reached without writing megabytes.
 */
#include "qm-app/platform/file_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qm-app/platform/data_dir.hpp"
#include "qm-core/fatal.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

using qm_core::log::Level;
using testing::read_text;
using testing::TestFolder;
using testing::write_text;

TEST(FileLogger, LevelFilterByTarget) {
  struct Case {
    const char* target;
    Level most_verbose;
  };
  // Here "Quellmark", "Quellmark::..." and "qm_..." pass up to Debug and every other target only
  // up to Warn, while Trace passes for none; letter case and the whole prefix matter, so "QM_x"
  // and "Quellmar" fall to Warn.
  const Case cases[] = {
      {"Quellmark::controller", Level::Debug}, {"Quellmark", Level::Debug},  {"qm_win::session", Level::Debug},
      {"qm_", Level::Debug},                   {"qm", Level::Warn},           {"", Level::Warn},
      {"QM_x", Level::Warn},                   {"quellmark::app", Level::Warn}, {"Quellmar", Level::Warn},
      {"onnxruntime", Level::Warn},            {"tao::platform", Level::Warn},
  };
  for (const auto& c : cases)
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
      EXPECT_EQ(log_level_passes(level, c.target), level <= c.most_verbose) << c.target << " " << static_cast<int>(level);
}

TEST(FileLogger, LineFormat) {
  // The level name is padded to five characters and the target is put in brackets.
  EXPECT_EQ(format_log_line("2026-03-04T05:06:07.1234567Z", Level::Info, "Quellmark::app", "Quitting"),
            "2026-03-04T05:06:07.1234567Z INFO  [Quellmark::app] Quitting\n");
  // An empty timestamp still leaves the separating blank at the start.
  EXPECT_EQ(format_log_line("", Level::Warn, "t", "m"), " WARN  [t] m\n");
  EXPECT_EQ(format_log_line("T", Level::Error, "t", ""), "T ERROR [t] \n");
}

TEST(FileLogger, WritesFilteredLinesThroughTheFacade) {
  TestFolder logs;
  auto logger = std::make_shared<FileLogger>(logs.path(), open_log_file_at(log_path_in(logs.path(), 0)));
  // set_sink returns the sink it replaces, which is put back below so later tests log as before.
  auto before = qm_core::log::set_sink(logger);
  qm_core::log::debug("Quellmark::controller", "plan {}", 1);
  qm_core::log::info("somelib", "hidden");
  qm_core::log::warn("somelib", "shown");
  qm_core::log::trace("qm_win::session", "hidden");
  // Flushing before the file is read makes sure it holds every accepted line.
  qm_core::log::flush();
  qm_core::log::set_sink(before);

  std::string text = read_text(log_path_in(logs.path(), 0));
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z (DEBUG|WARN ) \[[^\]]+\] .*)");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // Drops the timestamp so the rest of each line can be compared exactly.
    lines.push_back(l.substr(l.find(' ') + 1));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"DEBUG [Quellmark::controller] plan 1", "WARN  [somelib] shown"}));
  // written() must equal the number of bytes this logger put in the file.
  EXPECT_EQ(logger->written(), text.size());
}

// A logger whose live file already holds `length` bytes by its count.
std::shared_ptr<FileLogger> logger_at(const std::filesystem::path& logs, std::uint64_t length) {
  auto opened = open_log_file_at(log_path_in(logs, 0));
  // Overrides the measured length so the rotation limit is reached without writing that many
  // bytes.
  opened->length = length;
  return std::make_shared<FileLogger>(logs, std::move(opened));
}

void log_one(FileLogger& logger, std::string_view message) {
  logger.write(qm_core::log::Record{Level::Info, "Quellmark::app", message});
}

TEST(FileLogger, RotatesOnlyAboveTheLimit) {
  TestFolder logs;
  write_text(log_path_in(logs.path(), 0), "live\n");
  write_text(log_path_in(logs.path(), 1), "older\n");
  write_text(log_path_in(logs.path(), 2), "oldest\n");

  // The limit is 4194304 bytes: a file exactly at it is still appended to, and one byte more makes
  // the next line rotate.
  auto at_limit = logger_at(logs.path(), 4194304);
  log_one(*at_limit, "appended");
  EXPECT_EQ(read_text(log_path_in(logs.path(), 1)), "older\n");
  EXPECT_NE(read_text(log_path_in(logs.path(), 0)).find("appended"), std::string::npos);

  auto above = logger_at(logs.path(), 4194305);
  log_one(*above, "fresh");
  std::string live = read_text(log_path_in(logs.path(), 0));
  // After rotation the live file is new and holds only the line that caused it.
  EXPECT_TRUE(live.ends_with("[Quellmark::app] fresh\n"));
  EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 1);
  EXPECT_TRUE(read_text(log_path_in(logs.path(), 1)).starts_with("live\n"));
  // The live file moved to .1 and the old .1 moved to .2, so the old .2 is gone.
  EXPECT_EQ(read_text(log_path_in(logs.path(), 2)), "older\n");
  EXPECT_EQ(above->written(), live.size());
}

TEST(FileLogger, RenameFailuresAreIgnoredOneByOne) {
  // quellmark.2.log is a folder: the first rename fails, the second still happens.
  {
    TestFolder logs;
    write_text(log_path_in(logs.path(), 0), "live\n");
    write_text(log_path_in(logs.path(), 1), "older\n");
    // A non-empty folder cannot be replaced by renaming a file onto it.
    std::filesystem::create_directories(log_path_in(logs.path(), 2) / "x");
    auto logger = logger_at(logs.path(), 4194305);
    log_one(*logger, "next");
    EXPECT_TRUE(std::filesystem::is_directory(log_path_in(logs.path(), 2)));
    // The live file still moves to .1 even though .1 could not move to .2, so the lines of the old
    // .1 are lost.
    EXPECT_EQ(read_text(log_path_in(logs.path(), 1)), "live\n");  // replaced the old quellmark.1.log
    EXPECT_TRUE(read_text(log_path_in(logs.path(), 0)).ends_with("next\n"));
  }
  // Both older names are folders that cannot be replaced: the live file cannot move, so every line is
  // appended to it and the rotation is tried again before each.
  {
    TestFolder logs;
    write_text(log_path_in(logs.path(), 0), "live\n");
    std::filesystem::create_directories(log_path_in(logs.path(), 1) / "x");
    std::filesystem::create_directories(log_path_in(logs.path(), 2) / "y");
    auto logger = logger_at(logs.path(), 4194305);
    log_one(*logger, "one");
    log_one(*logger, "two");
    std::string live = read_text(log_path_in(logs.path(), 0));
    EXPECT_TRUE(live.starts_with("live\n"));
    // The original line plus the two new ones.
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 3);
    EXPECT_EQ(logger->written(), live.size());  // the reopened file's real length, then counted on
    EXPECT_TRUE(std::filesystem::is_directory(log_path_in(logs.path(), 1) / "x"));
    EXPECT_TRUE(std::filesystem::is_directory(log_path_in(logs.path(), 2) / "y"));
  }
}

TEST(FileLogger, OpensTheFileOnceTheFolderExists) {
  TestFolder data;
  auto logs = data.path() / "logs";
  // Opening fails while the folder is missing.
  EXPECT_FALSE(open_log_file_at(log_path_in(logs, 0)));
  FileLogger logger(logs, std::nullopt);
  // Lines are dropped while there is no file, and the next write tries to open it again.
  log_one(logger, "dropped");
  EXPECT_EQ(logger.written(), 0u);
  std::filesystem::create_directory(logs);
  log_one(logger, "kept");
  std::string live = read_text(log_path_in(logs, 0));
  EXPECT_TRUE(live.ends_with("[Quellmark::app] kept\n"));
  EXPECT_EQ(live.find("dropped"), std::string::npos);
}

// The log is the user's alone: created 0600, an older readable one made private, never opened through a link
// (which is moved aside).
TEST(FileLogger, TheLogFileIsPrivate) {
  TestFolder data;
  // A mask of 0 shows that the 0600 mode is set by the code, not left to the mask.
  testing::ScopedUmask open_mask(0);
  const auto log = data.path() / "quellmark.log";
  ASSERT_TRUE(open_log_file_at(log));
  EXPECT_EQ(testing::mode_of(log), 0600);

  const auto older = data.path() / "quellmark.1.log";
  write_text(older, "line\n");
  std::filesystem::permissions(older, std::filesystem::perms(0644));
  auto opened = open_log_file_at(older);
  ASSERT_TRUE(opened);
  // An existing file is appended to, so its length starts at its present size.
  EXPECT_EQ(opened->length, 5u);
  EXPECT_EQ(testing::mode_of(older), 0600);

  write_text(data / "elsewhere", "keep");
  std::filesystem::permissions(data / "elsewhere", std::filesystem::perms(0644));
  std::filesystem::create_symlink(data / "elsewhere", data / "quellmark.2.log");
  auto fresh = open_log_file_at(data / "quellmark.2.log");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->file.write_all("line\n"));
  EXPECT_EQ(read_text(data / "elsewhere"), "keep");
  EXPECT_EQ(testing::mode_of(data / "elsewhere"), 0644);
  // The link is renamed with ".aside" added and a fresh regular file takes its name; the file it
  // pointed at keeps its content and mode.
  EXPECT_TRUE(std::filesystem::is_symlink(data / "quellmark.2.log.aside"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(data / "quellmark.2.log")));
}

// A FIFO or a hard link in the log's place is moved aside: nothing hangs, and no other file is written to or
// has its mode changed.
TEST(FileLogger, OnlyARegularFileOfItsOwnIsTheLog) {
  TestFolder data;
  const auto log = data.path() / "quellmark.log";
  const auto aside = data.path() / "quellmark.log.aside";
  const auto other = data.path() / "other";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         // O_NONBLOCK lets the read end open without waiting for a writer.
         ASSERT_GE(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);  // left open for the test's life
       }},
      {"a hard link",
       [&] {
         write_text(other, "other\n");
         std::filesystem::permissions(other, std::filesystem::perms(0644));
         // The hard link shares the content of "other", so writing through it would change that
         // file.
         std::filesystem::create_hard_link(other, log);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    std::filesystem::remove(aside);
    // Each case starts with no log, nothing set aside and no "other" file.
    std::filesystem::remove(other);
    c.make();
    auto opened = open_log_file_at(log);
    ASSERT_TRUE(opened) << c.what;
    // Whatever was in the log's place, the file opened is new and empty.
    EXPECT_EQ(opened->length, 0u) << c.what;
    EXPECT_TRUE(opened->file.write_all("line\n")) << c.what;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(log))) << c.what;
    EXPECT_EQ(read_text(log), "line\n") << c.what;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside))) << c.what;
    // Only the hard-link case creates "other".
    if (std::filesystem::exists(other)) {
      EXPECT_EQ(read_text(other), "other\n") << c.what;
      EXPECT_EQ(testing::mode_of(other), 0644) << c.what;
    }
  }
}

TEST(FileLogger, TwoThreadsNeverMixLines) {
  TestFolder logs;
  FileLogger logger(logs.path(), open_log_file_at(log_path_in(logs.path(), 0)));
  // Long messages make any interleaved write show up as a mixed line.
  const std::string a(300, 'a'), b(300, 'b');
  auto body = [&](const std::string& text) {
    qm_core::guarded("log-test", [&] {
      for (int i = 0; i < 2000; ++i) log_one(logger, text);
    });
  };
  std::thread t1(body, a), t2(body, b);
  t1.join();
  t2.join();
  logger.flush();
  std::istringstream in(read_text(log_path_in(logs.path(), 0)));
  int as = 0, bs = 0;
  for (std::string l; std::getline(in, l);) {
    // Each line's message must be exactly one thread's text; a line that mixes both counts as a
    // failure.
    std::string message = l.substr(l.find("] ") + 2);
    if (message == a) ++as;
    else if (message == b) ++bs;
    else ADD_FAILURE() << "mixed line: " << l.substr(0, 80);
  }
  // Every line from both threads must arrive, none lost.
  EXPECT_EQ(as, 2000);
  EXPECT_EQ(bs, 2000);
}

}  // namespace
}  // namespace qm_app
