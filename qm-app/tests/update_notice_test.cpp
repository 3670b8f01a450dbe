/*
 * Tests the update notifier by running run_update_notifier with a scripted check and a sleep that
 * returns at once. The check sets one found version per pass. Each test then reads the notify
 * lines the RecordingShell logged and the app's log lines. The cases cover where the main window
 * is, repeated and changing versions, failed window questions, a failed notification, and the
 * order of checks and sleeps.
 */
#include "qm-app/update_notice.hpp"

#include <gtest/gtest.h>

#include "qm-app/testing/recording_shell.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

using testing::FakeWindow;
using testing::RecordingShell;
using Versions = std::vector<std::optional<std::string>>;

// Runs the notifier over a scripted check (one found version per pass) and an instant sleep.
struct NoticeRun {
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::vector<std::string> steps;
  // Captures log lines for the life of the run, so lines() can read them back.
  qm_core::log::ScopedCapture capture;

  // Without a window the shell has no "main", which the notifier treats as not on screen.
  explicit NoticeRun(std::optional<FakeWindow> window) {
    if (window) shell->add_window("main", *window);
    shell->manage(state);
  }

  // `between` runs after each pass's sleep, before the next check.
  void go(const Versions& found, const std::function<void(std::size_t pass)>& between = {}) {
    // The check reads found[pass] and the sleep advances pass, so the run makes exactly
    // found.size() checks.
    std::size_t pass = 0;
    run_update_notifier(
        shell,
        [&](const AppHandle&) {
          steps.push_back("check");
          // Writes the found version into the shared update record under its mutex, as a real
          // check would fill it.
          std::lock_guard lock(state->update_state->update_mutex);
          state->update_state->update.version = found[pass];
        },
        [&](std::chrono::seconds period) {
          steps.push_back("sleep " + std::to_string(period.count()));
          // After the last pass the sleep returns false, which ends the notifier; between is not
          // called then.
          if (++pass == found.size()) return false;
          if (between) between(pass);
          return true;
        });
  }

  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& line : shell->log())
      if (line.starts_with("notify")) out.push_back(line);
    return out;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : capture.sink().lines())
      if (l.target == "Quellmark::app") out.push_back(std::string(qm_core::log::level_name(l.level)) + " " + l.message);
    return out;
  }
};

// The title and body of a notification as the RecordingShell logs them, joined by " | ".
std::string note(const std::string& version) {
  return "notify Quellmark " + version + " is available | Open Quellmark to update.";
}

TEST(UpdateNotice, EachVersionIsDecidedOnceAndOnlyAnOffScreenWindowIsNotified) {
  const FakeWindow hidden{};
  const FakeWindow front{"Quellmark", true, false, true};
  const FakeWindow behind{"Quellmark", true, false, false};
  const FakeWindow minimised{"Quellmark", false, true, false};
  struct Case {
    const char* name;
    std::optional<FakeWindow> window;
    Versions found;
    std::vector<std::string> notes;
    std::vector<std::string> lines;
  };
  // A nullopt keeps the last decided version, so a returning 2.6.0 is not announced again. A
  // repeated version also logs nothing on later passes, as "in front" shows with its single line.
  const Case cases[] = {
      {"hidden, same version hourly", hidden, {"2.6.0", "2.6.0", "2.6.0"}, {note("2.6.0")}, {"INFO Notifying about update 2.6.0"}},
      {"in front", front, {"2.6.0", "2.6.0"}, {}, {"INFO Update notice is on screen; no notification needed"}},
      {"visible behind others", behind, {"2.6.0"}, {note("2.6.0")}, {"INFO Notifying about update 2.6.0"}},
      {"minimised", minimised, {"2.6.0"}, {note("2.6.0")}, {"INFO Notifying about update 2.6.0"}},
      {"no window", std::nullopt, {"2.6.0"}, {note("2.6.0")}, {"INFO Notifying about update 2.6.0"}},
      {"a later version", hidden, {"2.6.0", "2.7.0"}, {note("2.6.0"), note("2.7.0")},
       {"INFO Notifying about update 2.6.0", "INFO Notifying about update 2.7.0"}},
      {"vanishes and returns", hidden, {"2.6.0", std::nullopt, "2.6.0"}, {note("2.6.0")}, {"INFO Notifying about update 2.6.0"}},
      {"nothing found", hidden, {std::nullopt, std::nullopt}, {}, {}},
  };
  for (const auto& c : cases) {
    NoticeRun run(c.window);
    run.go(c.found);
    EXPECT_EQ(run.notes(), c.notes) << c.name;
    EXPECT_EQ(run.lines(), c.lines) << c.name;
  }
}

// A window question that fails counts as not on screen: the user is notified.
TEST(UpdateNotice, AWindowQuestionThatFailsCountsAsNotOnScreen) {
  // Failing either question makes the window count as off screen, even though it is in front.
  for (const char* question : {"is_visible", "is_focused"}) {
    SCOPED_TRACE(question);
    NoticeRun run(FakeWindow{"Quellmark", true, false, true});
    run.shell->fail(question, "the window system did not answer");
    run.go({"2.6.0"});
    EXPECT_EQ(run.notes(), std::vector<std::string>{note("2.6.0")});
    EXPECT_EQ(run.lines(), std::vector<std::string>{"INFO Notifying about update 2.6.0"});
  }
}

TEST(UpdateNotice, AVersionSeenInFrontIsNeverNotifiedLater) {
  NoticeRun run(FakeWindow{"Quellmark", true, false, true});
  // The window is hidden after the first pass, yet 2.6.0 was decided while in front and is never
  // notified.
  run.go({"2.6.0", "2.6.0", "2.6.0"}, [&](std::size_t) { (void)run.shell->hide("main"); });
  EXPECT_TRUE(run.notes().empty());
}

TEST(UpdateNotice, AFailedNotificationWarnsOnceAndCountsAsNotified) {
  NoticeRun run(FakeWindow{});
  // Passes two and three see the same version, so the warning appears once; a failed notification
  // still counts as decided.
  run.shell->fail("notify", "no notification server");
  run.go({"2.6.0", "2.6.0", "2.6.0"});
  EXPECT_EQ(run.lines(), (std::vector<std::string>{"INFO Notifying about update 2.6.0",
                                                   "WARN Update notification failed: no notification server"}));
}

TEST(UpdateNotice, TheFirstCheckRunsAtOnceThenHourly) {
  NoticeRun run(FakeWindow{});
  run.go({std::nullopt, std::nullopt, std::nullopt});
  // The first check comes with no sleep before it, and every sleep asks for 3600 seconds.
  EXPECT_EQ(run.steps, (std::vector<std::string>{"check", "sleep 3600", "check", "sleep 3600", "check", "sleep 3600"}));
}

}  // namespace
}  // namespace qm_app
