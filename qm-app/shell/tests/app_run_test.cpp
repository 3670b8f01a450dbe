// The program itself on a private virtual display (scripts/with-desktop), with private folders: start in
// the tray, second start, the tray icon under a real tray, refused strangers, quitting from the tray menu,
// and a start without a display.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qm-app/shell/single_instance.hpp"
#include "qm-app/shell/tests/app_process.hpp"
#include "qm-app/shell/tests/desktop_test_tools.hpp"
#include "qm-app/shell/tests/fake_notification_server.hpp"
#include "qm-app/shell/tests/fake_sni_watcher.hpp"
#include "qm-app/support/version.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::App;
using testing::eventually;
using testing::read_text;
using testing::run;

const std::string window_title = "^Quellmark Linux v2.5 Beta$";

bool window_visible() { return !run("xdotool search --onlyvisible --name '" + window_title + "'").empty(); }

// The program's tray menu is on the screen: one of its visible windows is a popup menu.
bool tray_menu_open() {
  std::istringstream ids(run("xdotool search --onlyvisible --class quellmark"));
  for (std::string id; ids >> id;)
    if (run("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos)
      return true;
  return false;
}

struct Tray {
  FILE* process = nullptr;
  Tray() {
    process = ::popen("exec trayer --edge top --align left --widthtype pixel --width 40 --heighttype pixel "
                      "--height 40 --SetDockType false --expand false >/dev/null 2>&1", "w");
    eventually([] { return !run("xdotool search --onlyvisible --class trayer").empty(); });
  }
  ~Tray() {
    run("pkill -x -P " + std::to_string(::getpid()) + " trayer");
    if (process) ::pclose(process);
  }
};

TEST(AppRun, StartsInTheTrayAndASecondStartShowsTheWindowThenTheTrayQuits) {
  Tray tray;
  App app;
  app.tutorial_seen();
  pid_t first = app.start({"--background"});
  ASSERT_TRUE(app.started()) << read_text(app.log());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(window_visible());

  pid_t second = app.start({"--background"});
  EXPECT_EQ(app.wait(second, 30s), 0);
  EXPECT_TRUE(eventually([&] { return app.log_has("INFO  [Quellmark::app] Second launch; showing the window"); }));
  ASSERT_TRUE(eventually(window_visible));
  std::string lines = read_text(app.log());
  std::size_t first_start = lines.find("starting on");
  EXPECT_NE(lines.find("starting on", first_start + 1), std::string::npos) << "the second start writes its own start line";

  // A picture of the window for people to look at, kept in the build tree, once the page has drawn.
  fs::path shot = fs::path(QM_BINARY_DIR) / "quellmark-window.png";
  run(std::string(QM_SOURCE_DIR) + "/scripts/screenshot --until-drawn 60 " + shot.string() + " '" + window_title + "'");
  EXPECT_TRUE(fs::exists(shot));

  // Quit from the tray menu: a right click opens it, Up selects "Quit Quellmark", Return chooses it. On a
  // busy machine the menu may map before it takes the keyboard, so a menu left open is tried again.
  std::optional<int> quit_code;
  for (int attempt = 0; attempt < 3 && !quit_code; ++attempt) {
    if (!tray_menu_open()) run("xdotool mousemove --sync 20 20 click 3");
    ASSERT_TRUE(eventually(tray_menu_open)) << "the tray menu did not open";
    std::this_thread::sleep_for(200ms);
    run("xdotool key Up");
    std::this_thread::sleep_for(200ms);
    run("xdotool key Return");
    quit_code = app.wait(first, 20s);
  }
  EXPECT_EQ(quit_code, 0);
  EXPECT_TRUE(app.log_has("INFO  [Quellmark::app] Quitting"));
}

TEST(AppRun, ALeftClickOnTheTrayIconShowsTheWindowAndClosingOnlyHidesIt) {
  Tray tray;
  App app;
  app.tutorial_seen();
  pid_t pid = app.start({"--background"});
  ASSERT_TRUE(app.started());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(window_visible());
  run("xdotool mousemove --sync 20 20 click 1");
  ASSERT_TRUE(eventually(window_visible));
  // The title bar's close button only hides the window; the program keeps running.
  testing::send_close_request(std::stoul(run("xdotool search --onlyvisible --name '" + window_title + "' | head -1")));
  EXPECT_TRUE(eventually([] { return !window_visible(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
  run("xdotool mousemove --sync 20 20 click 1");
  EXPECT_TRUE(eventually(window_visible));
}

TEST(AppRun, TheTrayOverTheBusTurnsOffOpensAndQuitsAsTheTrayMenuDoes) {
  testing::FakeSniWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  App app;
  app.tutorial_seen();
  pid_t pid = app.start({"--background"});
  ASSERT_TRUE(app.started()) << read_text(app.log());
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << "the item did not register";
  EXPECT_EQ(watcher.menu(), (std::vector<std::string>{"Turn off", "Open Quellmark", "Tutorial", "Send feedback\u2026",
                                                      "-", "Quit Quellmark"}));
  EXPECT_EQ(watcher.string_property("Title"), "Quellmark");
  EXPECT_TRUE(watcher.tooltip_text().value_or("").starts_with("Quellmark Beta: ")) << watcher.tooltip_text().value_or("");
  // Longer than an XEmbed tray is given: the item is a tray, so the window stays in it.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(window_visible());
  EXPECT_FALSE(app.log_has("No tray shows"));

  // "Turn off" turns suppression off: the settings file says so, and the item reads "Turn on".
  ASSERT_TRUE(watcher.click("Turn off"));
  EXPECT_TRUE(eventually([&] { return read_text(app.config() / "settings.json").find("\"enabled\": false") != std::string::npos; }))
      << read_text(app.config() / "settings.json");
  EXPECT_TRUE(eventually([&] { return !watcher.menu().empty() && watcher.menu().front() == "Turn on"; }));

  ASSERT_TRUE(watcher.click("Open Quellmark"));
  ASSERT_TRUE(eventually(window_visible));
  testing::send_close_request(std::stoul(run("xdotool search --onlyvisible --name '" + window_title + "' | head -1")));
  ASSERT_TRUE(eventually([] { return !window_visible(); }));
  // The panel's primary activation is the left click on the icon.
  ASSERT_TRUE(watcher.activate());
  EXPECT_TRUE(eventually(window_visible));

  ASSERT_TRUE(watcher.click("Quit Quellmark"));
  EXPECT_EQ(app.wait(pid, 20s), 0);
  EXPECT_TRUE(app.log_has("INFO  [Quellmark::app] Quitting"));
}

unsigned long main_window() { return std::stoul(run("xdotool search --name '" + window_title + "' | head -1")); }

// With no tray, closing the window never leaves a running program with nothing on screen: with no window
// manager to minimise it, the window stays and the page asks whether to quit.
TEST(AppRun, WithNoTrayABackgroundStartShowsTheWindowAndSaysWhy) {
  App app;
  app.tutorial_seen();
  pid_t pid = app.start({"--background"});
  ASSERT_TRUE(app.started()) << read_text(app.log());
  ASSERT_TRUE(eventually(window_visible));
  EXPECT_TRUE(eventually([&] { return app.log_has("No tray shows Quellmark's icon"); }));
  EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);

  run("xdotool mousemove 0 0");  // no tooltip under the pointer in the picture below
  testing::send_close_request(main_window());
  EXPECT_TRUE(eventually([&] { return app.log_has("No tray, and the window cannot be minimised (no window manager that minimises windows); asking whether to quit"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(window_visible());
  EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
  // A picture of the page's question for people to look at, kept in the build tree.
  fs::path shot = fs::path(QM_BINARY_DIR) / "quellmark-ask-quit.png";
  run(std::string(QM_SOURCE_DIR) + "/scripts/screenshot --until-drawn 30 " + shot.string() + " '" + window_title + "'");
  EXPECT_TRUE(fs::exists(shot));
}

// Under a window manager, closing the window with no tray minimises it; a second start brings it back.
TEST(AppRun, WithNoTrayClosingTheWindowMinimisesIt) {
  FILE* wm = ::popen("exec openbox --sm-disable >/dev/null 2>&1", "w");
  ASSERT_TRUE(eventually([] { return run("xprop -root _NET_SUPPORTED").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
      << "openbox did not start";
  App app;
  app.tutorial_seen();
  pid_t pid = app.start({});
  ASSERT_TRUE(app.started()) << read_text(app.log());
  ASSERT_TRUE(eventually(window_visible));
  // The window manager may frame the window: the close request goes to the program's own window.
  testing::send_close_request(main_window());
  EXPECT_TRUE(eventually([] { return run("xprop -id " + std::to_string(main_window()) + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
  EXPECT_FALSE(window_visible());
  EXPECT_FALSE(app.log_has("asking whether to quit"));
  EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
  pid_t second = app.start({});
  EXPECT_EQ(app.wait(second, 30s), 0);
  EXPECT_TRUE(eventually(window_visible));
  run("pkill -x -P " + std::to_string(::getpid()) + " openbox");
  ::pclose(wm);
}

// The installer reopens the old copy after an update that failed once the program had closed: the copy shows
// its window as after an update (even from the tray, with "--background"), logs the installer's reason, and
// none of its children inherits that variable.
TEST(AppRun, AStartAfterAFailedUpdateShowsTheWindowAndLogsWhy) {
  Tray tray;
  App app;
  app.tutorial_seen();
  pid_t pid = app.start({"--background"}, {{"QM_UPDATE_FAILED", "the program's files could not be placed in /x"}});
  ASSERT_TRUE(app.started()) << read_text(app.log());
  EXPECT_TRUE(eventually([&] {
    return app.log_has("ERROR [Quellmark::updates] Update failed: the program's files could not be placed in /x");
  })) << read_text(app.log());
  EXPECT_TRUE(eventually(window_visible));
  EXPECT_TRUE(eventually([&] { return !run("pgrep -P " + std::to_string(pid)).empty(); }));
  std::istringstream children(run("pgrep -P " + std::to_string(pid)));
  for (std::string child; children >> child;) {
    EXPECT_EQ(run("tr '\\0' '\\n' < /proc/" + child + "/environ | grep -c '^QM_UPDATE_FAILED='"), "0") << child;
  }
  EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
}

TEST(AppRun, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Tray tray;  // with no tray at all the window would be shown for that reason
  App app;
  app.tutorial_seen();
  pid_t pid = app.start({"--background"});
  ASSERT_TRUE(app.started());
  // Open the private folder and the socket, so only the peer check stands in the way.
  ::chmod(app.root().c_str(), 0755);
  ::chmod((app.root() / "runtime").c_str(), 0755);
  ::chmod((app.root() / "runtime" / "quellmark.sock").c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(send_second_start(app.root() / "runtime" / "quellmark.sock", {{"quellmark"}, "/"}).outcome == SendOutcome::Taken ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the stranger's message was taken";
  EXPECT_TRUE(eventually([&] { return app.log_has("Refused a second-start message: refused a peer of user id 65534"); }));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(window_visible());
  EXPECT_FALSE(app.log_has("Second launch"));
  EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
}

std::vector<std::string> crash_files(const App& app) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(app.root() / "data" / "crashes", ignored))
    if (entry.path().filename() != "seen") names.push_back(entry.path().filename().string());
  return names;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The second start explains itself where a start from the menu can be seen: a desktop notification, or
// with no notification service a small dialog, which it waits on.
TEST(AppRun, ASecondStartWhileTheRunningCopyIsStoppedEndsWithCode2AndSaysWhyOnScreen) {
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "with a notification service" : "with none");
    std::optional<testing::FakeNotificationServer> notifications;
    if (service) {
      notifications.emplace();
      ASSERT_TRUE(notifications->ready());
    }
    App app;
    app.tutorial_seen();
    pid_t first = app.start({"--background"});
    ASSERT_TRUE(app.started()) << read_text(app.log());
    // Stopped once its tray icon has settled: GTK's XEmbed tray icon holds the whole display server for a
    // moment as it looks for a tray, and a copy stopped in that moment freezes every other client of the
    // display (the second start's notice among them) until it goes on.
    ASSERT_TRUE(eventually([&] { return app.log_has("No tray shows Quellmark's icon"); }, 30s)) << read_text(app.log());
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    pid_t second = app.start({"--background"});
    const std::string dialog = "^Quellmark$";
    if (!service) {
      ASSERT_TRUE(eventually([&] { return !run("xdotool search --onlyvisible --name '" + dialog + "'").empty(); }, 30s))
          << "no dialog";
      EXPECT_TRUE(app.wait(second, 1s) == std::nullopt) << "the dialog is waited on";
      testing::send_close_request(std::stoul(run("xdotool search --onlyvisible --name '" + dialog + "' | head -1")));
    }
    std::optional<int> code = app.wait(second, 30s);
    ::kill(first, SIGCONT);
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(app.log_has("WARN  [Quellmark::app] Quellmark is already running but did not answer: "));
    EXPECT_FALSE(app.log_has("The explanation could not be shown"));
    EXPECT_FALSE(app.log_has("panic on thread"));
    EXPECT_TRUE(crash_files(app).empty()) << crash_files(app).front();
    if (service) {
      auto notes = notifications->notes();
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].summary, "Quellmark is not responding");
      EXPECT_TRUE(notes[0].body.starts_with("Quellmark is already running but did not answer (")) << notes[0].body;
      EXPECT_TRUE(notes[0].body.ends_with("If it stays unresponsive, end it and start Quellmark again.")) << notes[0].body;
    }

    // The running copy, going on, takes the one message it was sent, and a later start as usual.
    pid_t third = app.start({"--background"});
    EXPECT_EQ(app.wait(third, 30s), 0);
    ASSERT_TRUE(eventually([&] { return count_of(app.log_text(), "Second launch; showing the window") >= 2; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_of(app.log_text(), "Second launch; showing the window"), 2u);
  }
}

std::vector<fs::path> kept_settings(const App& app) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(app.config()))
    if (entry.path().filename().string().starts_with("settings.json.invalid-")) kept.push_back(entry.path());
  return kept;
}

// A settings file that cannot be used is moved aside at start, kept as it was, and logged; the program
// starts with the defaults. Truncated JSON, and a file left to root by a start with sudo, for a program
// that runs as an ordinary user.
TEST(AppRun, ASettingsFileThatCannotBeReadIsKeptAsideAndLogged) {
  struct Case {
    std::string name;
    std::string text;
    bool root_owned;
    std::string reason;
  };
  const Case cases[] = {
      {"truncated", "{\n  \"enabled\": false,\n  \"inp", false, "EOF while parsing"},
      {"root's own", "{\n  \"enabled\": false\n}", true, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_owned && ::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file to root";
    App app;
    app.tutorial_seen();
    fs::path settings = app.config() / "settings.json";
    testing::write_text(settings, c.text);
    if (c.root_owned) {
      run("chown -R 65534:65534 " + app.root().string());
      ::chmod(settings.c_str(), 0600);
      ASSERT_EQ(::chown(settings.c_str(), 0, 0), 0);
      app.set_command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QM_APP_BINARY});
    }
    pid_t pid = app.start({"--background"});
    ASSERT_TRUE(app.started()) << read_text(app.log());
    EXPECT_TRUE(app.log_has("WARN  [Quellmark::app] The settings file could not be read (")) << read_text(app.log());
    EXPECT_TRUE(app.log_has(c.reason)) << read_text(app.log());
    EXPECT_FALSE(fs::exists(settings));
    auto kept = kept_settings(app);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(app.log_has("it was kept as " + kept.front().string() + " and the defaults are in use"));
    EXPECT_EQ(read_text(kept.front()), c.text);
    EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
  }
}

// A start writes no warning of the toolkit's to standard error, under a tray or without one, at a first
// start (window and tutorial) or in the background.
TEST(AppRun, AStartWritesNoWarningsToStandardError) {
  for (bool tray_present : {true, false}) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(std::string(tray_present ? "a tray" : "no tray") + (first ? ", first start" : ", in the background"));
      std::optional<Tray> tray;
      if (tray_present) tray.emplace();
      App app;
      if (!first) app.tutorial_seen();
      fs::path err = app.root() / "stderr.txt";
      app.set_command({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + err.string(), QM_APP_BINARY});
      pid_t pid = app.start(first ? std::vector<std::string>{} : std::vector<std::string>{"--background"});
      ASSERT_TRUE(app.started()) << read_text(app.log());
      // Past the time an XEmbed tray is given to take the icon.
      std::this_thread::sleep_for(4s);
      EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
      // The program's own GLib messages read "(quellmark:PID): Gdk-CRITICAL **: …"; those of the page's web
      // process ("(WebKitWebProcess:PID)", about the test display's missing accessibility bus) and a
      // sanitizer's notes are not the program's.
      std::string text = read_text(err);
      EXPECT_EQ(text.find("(quellmark:"), std::string::npos) << text;
    }
  }
}

// A log folder that cannot be written is said once on standard error; the program runs on.
TEST(AppRun, ALogFolderThatCannotBeWrittenIsSaidOnStandardError) {
  App app;
  app.tutorial_seen();
  fs::create_directories(app.root() / "data");
  testing::write_text(app.root() / "data" / "logs", "");  // a file where the folder belongs
  fs::path err = app.root() / "stderr.txt";
  app.set_command({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + err.string(), QM_APP_BINARY});
  pid_t pid = app.start({"--background"});
  EXPECT_TRUE(eventually([&] { return read_text(err).find("Quellmark cannot write its log in ") != std::string::npos; }));
  EXPECT_EQ(count_of(read_text(err), "Quellmark cannot write its log in " + (app.root() / "data" / "logs").string() +
                                         ": Not a directory (os error 20)\n"),
            1u) << read_text(err);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(app.wait(pid, 0ms) == std::nullopt);
  EXPECT_EQ(count_of(read_text(err), "Quellmark cannot write its log"), 1u) << "said once";
}

// A setup step that fails (the tray image cannot be decoded): the start line, the failure line, a crash
// text and code 101.
TEST(AppRun, ASetupStepThatFailsEndsTheStartWithCode101AndACrashText) {
  App app;
  app.tutorial_seen();
  const char* asan = std::getenv("ASAN_OPTIONS");
  pid_t pid = app.start({"--background"}, {{"LD_PRELOAD", QM_REFUSE_TRAY_IMAGE},
                                           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  EXPECT_EQ(app.wait(pid, 30s), 101);
  std::string lines = read_text(app.log());
  EXPECT_EQ(lines.find(fmt::format("INFO  [Quellmark::app] Quellmark {} starting on ", version_text)), lines.find("INFO"));
  EXPECT_NE(lines.find("Quellmark failed to start: The tray image could not be decoded: refused by the test"),
            std::string::npos) << lines;
  bool crash_text = false;
  for (const auto& name : crash_files(app)) crash_text = crash_text || name.starts_with("panic-");
  EXPECT_TRUE(crash_text);
}

TEST(AppRun, WithoutADisplayTheStartFailsWithCode101) {
  App app;
  pid_t pid = app.start({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(app.wait(pid, 30s), 101);
  std::string lines = read_text(app.log());
  EXPECT_EQ(lines.find(fmt::format("INFO  [Quellmark::app] Quellmark {} starting on ", version_text)), lines.find("INFO"));
  EXPECT_NE(lines.find("Quellmark failed to start: No display is available"), std::string::npos) << lines;
  bool crash_text = false;
  for (const auto& entry : fs::directory_iterator(app.root() / "data" / "crashes"))
    if (entry.path().filename().string().starts_with("panic-")) crash_text = true;
  EXPECT_TRUE(crash_text);
}

}  // namespace
}  // namespace qm_app
