// The window system layer on a private virtual display (scripts/with-desktop): the page, its bridge and
// its security rules, window requests, the tray icon under a real tray, and notifications through a
// notification server of the test's own.
#include "qm-app/shell/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qm-app/shell/page_files.hpp"
#include "qm-app/shell/tests/fake_notification_server.hpp"

// Xlib's macros (None, Bool, Status) clash with other headers, so it comes last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace qm_app {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` answers true or the time is up; answers `done()`.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// What a window manager sends for the title bar's close button.
void send_close_request(unsigned long window) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = GtkShell::create("Quellmark");
    ASSERT_TRUE(made.has_value()) << made.error();
    shell = std::move(*made);
    shell->set_page_commands([this](std::string command, std::string args, GtkShell::Reply reply) {
      {
        std::lock_guard lock(received_mutex);
        received.emplace_back(command, args);
      }
      // Answers come back from another thread, as the dispatcher's tasks do.
      std::thread([command, args, reply] {
        if (command == "get_state") reply(std::string(R"({"settings":{"enabled":true},"status":{"state":"off"}})"));
        else if (command == "echo") reply(args);
        else reply(qm_core::fail("Unknown command " + command + "."));
      }).detach();
    });
    shell->set_close_handler([this](std::string_view label) {
      ++closes;
      (void)shell->hide(label);
      return true;
    });
    ASSERT_TRUE(shell->create_window(WindowConfig{}).has_value());
  }

  void wait_for_page() {
    ASSERT_TRUE(pump_until([&] {
      auto r = shell->run_page_script("main", "return location.href + ' ' + document.readyState;");
      return r && *r == "\"qm://app/index.html complete\"";
    })) << "the page did not load";
  }

  std::string page(const std::string& body) {
    auto r = shell->run_page_script("main", body);
    return r ? *r : "error: " + r.error();
  }

  std::shared_ptr<GtkShell> shell;
  // The arguments of the page's calls of `command` so far. The page polls on its own, so a test counts the
  // calls of the command it makes itself.
  std::vector<std::string> calls_of(std::string_view command) {
    std::lock_guard lock(received_mutex);
    std::vector<std::string> args;
    for (const auto& [name, json] : received) {
      if (name == command) args.push_back(json);
    }
    return args;
  }

  std::mutex received_mutex;
  std::vector<std::pair<std::string, std::string>> received;  // every call: command and arguments
  int closes = 0;
};

TEST_F(GtkShellTest, TheBridgeAnswersCommandsAndRejectsWithTheErrorSentence) {
  wait_for_page();
  struct Case {
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"return await window.quellmark.invoke('get_state', {});", R"({"settings":{"enabled":true},"status":{"state":"off"}})"},
      {"return await window.quellmark.invoke('echo', {text: 'héllo \"x\"'});", R"({"text":"héllo \"x\""})"},
      {"try { await window.quellmark.invoke('no_such_command', {}); return 'resolved'; } catch (e) { return typeof e + ': ' + e; }",
       R"("string: Unknown command no_such_command.")"},
      {"try { await window.webkit.messageHandlers.quellmark.postMessage('{not json'); return 'resolved'; } catch (e) { return 'rejected'; }",
       R"("rejected")"},
      {"try { await window.webkit.messageHandlers.quellmark.postMessage(JSON.stringify(['get_state', {}])); return 'resolved'; } catch (e) { return 'rejected'; }",
       R"("rejected")"},
  };
  for (const auto& c : cases) EXPECT_EQ(page(c.script), c.expected) << c.script;
}

TEST_F(GtkShellTest, EventsReachThePagesListeners) {
  wait_for_page();
  EXPECT_EQ(page("window.got = []; window.quellmark.listen('confirm-quit', (e) => got.push(e.event + ':' + e.payload)); return true;"), "true");
  ASSERT_TRUE(shell->emit("main", "confirm-quit", "null").has_value());
  ASSERT_TRUE(shell->emit("main", "show-tutorial", "null").has_value());
  EXPECT_TRUE(pump_until([&] { return page("return got.join(',');") == "\"confirm-quit:null\""; }));
  EXPECT_FALSE(shell->emit("main", "bad name');alert(1);//", "null").has_value());
  EXPECT_FALSE(shell->emit("other", "confirm-quit", "null").has_value());
  EXPECT_FALSE(shell->emit("main", "confirm-quit", "1); alert(1").has_value());
}

TEST_F(GtkShellTest, ThePageRunsUnderItsContentSecurityPolicyAndCannotLeave) {
  wait_for_page();
  // A remote image breaks the policy and is reported; inline script evidently runs.
  std::string violation = page(R"(
    const seen = new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective + ' ' + e.originalPolicy));
      setTimeout(() => resolve('no violation'), 5000);
    });
    const img = document.createElement('img');
    img.src = 'https://example.invalid/x.png';
    document.body.appendChild(img);
    return await seen;)");
  EXPECT_EQ(violation, "\"img-src " + std::string(page_content_security_policy) + "\"");

  EXPECT_EQ(page("return window.open('https://example.invalid/') === null;"), "true");
  page("location.href = 'https://example.invalid/'; return true;");
  pump_for(1500ms);
  EXPECT_EQ(page("return location.href;"), "\"qm://app/index.html\"");
  EXPECT_EQ(page("return await window.quellmark.invoke('echo', {still: 'here'}).then(() => 'ok');"), "\"ok\"");
  EXPECT_EQ(calls_of("echo"), std::vector<std::string>{R"({"still":"here"})"});
}

// The program's own page in the shell: it starts, draws what get_state answers, follows the program's events
// and sends a change as a whole settings record.
TEST_F(GtkShellTest, TheProgramsPageRunsInTheShell) {
  wait_for_page();
  ASSERT_TRUE(pump_until([&] { return page("return document.getElementById('chip').textContent;") == "\"Off\""; }));
  EXPECT_EQ(page("return document.title;"), "\"Quellmark\"");
  EXPECT_EQ(page("return document.getElementById('band').className;"), "\"band off\"");
  ASSERT_TRUE(shell->emit("main", "show-tutorial", "null").has_value());
  EXPECT_TRUE(pump_until([&] { return page("return document.getElementById('tutorial').hidden;") == "false"; }));
  EXPECT_EQ(page("return document.getElementById('home').hidden;"), "true");
  page("document.getElementById('echo').click(); return true;");
  ASSERT_TRUE(pump_until([&] { return !calls_of("set_settings").empty(); }));
  EXPECT_EQ(calls_of("set_settings"), std::vector<std::string>{R"({"settings":{"enabled":true,"echo":true}})"});
}

TEST_F(GtkShellTest, TheWindowIsCreatedHiddenAndAnswersItsRequests) {
  EXPECT_EQ(shell->is_visible("main").value(), false);
  EXPECT_TRUE(run("xdotool search --onlyvisible --name '^Quellmark Test$'").empty());
  ASSERT_TRUE(shell->set_title("main", "Quellmark Test").has_value());
  ASSERT_TRUE(shell->show("main").has_value());
  ASSERT_TRUE(shell->set_focus("main").has_value());
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    id = run("xdotool search --onlyvisible --name '^Quellmark Test$'");
    return !id.empty();
  }));
  EXPECT_EQ(shell->is_visible("main").value(), true);
  std::string geometry = run("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 480x640"), std::string::npos) << geometry;
  // Centred on the 1280 by 800 screen.
  EXPECT_NE(geometry.find("Position: 400,80"), std::string::npos) << geometry;

  // A close request from the window system only hides the window.
  send_close_request(std::stoul(id));
  EXPECT_TRUE(pump_until([&] { return closes == 1; }));
  EXPECT_TRUE(pump_until([&] { return run("xdotool search --onlyvisible --name '^Quellmark Test$'").empty(); }));
  EXPECT_EQ(shell->is_visible("main").value(), false);
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_FALSE(shell->is_visible("other").has_value());
  EXPECT_FALSE(shell->show("other").has_value());
}

}  // namespace
}  // namespace qm_app
