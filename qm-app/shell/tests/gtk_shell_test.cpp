// The window system layer on a private virtual display (scripts/with-desktop): the page, its bridge and
// its security rules, window requests, the tray icon under a real tray, and notifications through a
// notification server of the test's own.
#include "qm-app/shell/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "qm-app/commands/app_commands.hpp"
#include "qm-app/app_setup.hpp"
#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/shell/page_files.hpp"
#include "qm-app/shell/tests/fake_notification_server.hpp"
#include "qm-app/shell/tests/fake_sni_watcher.hpp"
#include "qm-core/log.hpp"
#include "qm-app/shell/tests/desktop_test_tools.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::send_close_request;

// Runs the event loop until `done` answers true or the time is up; answers `done()`.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = 20s) {
  // The deadline is checked only while `done()` is false, so a condition that already holds
  // returns true without pumping.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The condition never holds, so this always pumps for the whole span.
void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}



class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any failure in SetUp stops the test before it touches `shell`.
    auto made = GtkShell::create("Quellmark");
    ASSERT_TRUE(made.has_value()) << made.error();
    shell = std::move(*made);
    // Each page call is recorded under `received_mutex`, the lock `calls_of` also takes.
    shell->set_page_commands([this](std::string command, std::string args, GtkShell::Reply reply) {
      {
        std::lock_guard lock(received_mutex);
        received.emplace_back(command, args);
      }
      // Answers come back from another thread, as the dispatcher's tasks do.
      std::thread([command, args, reply] {
        // The detached thread captures everything by value, so it can answer after the handler
        // returns. The failure sentence for unknown commands is the one the first bridge test
        // expects as the rejection.
        if (command == "get_state") reply(std::string(R"({"settings":{"enabled":true},"status":{"state":"off"}})"));
        else if (command == "echo") reply(args);
        else reply(qm_core::fail("Unknown command " + command + "."));
      }).detach();
    });
    // Counts each close request and only hides the window; the close test waits for `closes` to
    // reach 1.
    shell->set_close_handler([this](std::string_view label) {
      ++closes;
      (void)shell->hide(label);
      return true;
    });
    // The tests address this window as "main".
    ASSERT_TRUE(shell->create_window(WindowConfig{}).has_value());
  }

  void wait_for_page() {
    // Script results come back as JSON text, so the expected value is a quoted string.
    ASSERT_TRUE(pump_until([&] {
      auto r = shell->run_page_script("main", "return location.href + ' ' + document.readyState;");
      return r && *r == "\"qm://app/index.html complete\"";
    })) << "the page did not load";
  }

  // A failure is returned as text, so it shows up as a mismatch in EXPECT_EQ instead of stopping
  // the test.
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
      // Objects are compared as the page's own JSON text: the order of their keys on the way back to the
      // test is WebKit's.
      {"return JSON.stringify(await window.quellmark.invoke('get_state', {}));",
       R"("{\"settings\":{\"enabled\":true},\"status\":{\"state\":\"off\"}}")"},
      {"return JSON.stringify(await window.quellmark.invoke('echo', {text: 'héllo \"x\"'}));",
       R"("{\"text\":\"héllo \\\"x\\\"\"}")"},
      {"try { await window.quellmark.invoke('no_such_command', {}); return 'resolved'; } catch (e) { return typeof e + ': ' + e; }",
       R"("string: Unknown command no_such_command.")"},
      {"try { await window.webkit.messageHandlers.quellmark.postMessage('{not json'); return 'resolved'; } catch (e) { return 'rejected'; }",
       R"("rejected")"},
      {"try { await window.webkit.messageHandlers.quellmark.postMessage(JSON.stringify(['get_state', {}])); return 'resolved'; } catch (e) { return 'rejected'; }",
       R"("rejected")"},
  };
  // Each expected value is the JSON text of the script's result. The last two cases post raw
  // messages, a malformed one and an array, and both must be rejected.
  for (const auto& c : cases) EXPECT_EQ(page(c.script), c.expected) << c.script;
}

TEST_F(GtkShellTest, EventsReachThePagesListeners) {
  wait_for_page();
  // Only confirm-quit has a listener, so after both emits the page holds just "confirm-quit:null".
  EXPECT_EQ(page("window.got = []; window.quellmark.listen('confirm-quit', (e) => got.push(e.event + ':' + e.payload)); return true;"), "true");
  ASSERT_TRUE(shell->emit("main", "confirm-quit", "null").has_value());
  ASSERT_TRUE(shell->emit("main", "show-tutorial", "null").has_value());
  EXPECT_TRUE(pump_until([&] { return page("return got.join(',');") == "\"confirm-quit:null\""; }));
  // An event name with quotes, an unknown window label and a payload that is not JSON are each
  // refused before reaching the page.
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
  // The report is the violated directive followed by the whole policy the page runs under.
  EXPECT_EQ(violation, "\"img-src " + std::string(page_content_security_policy) + "\"");

  // A blocked popup makes `window.open` answer null.
  EXPECT_EQ(page("return window.open('https://example.invalid/') === null;"), "true");
  page("location.href = 'https://example.invalid/'; return true;");
  // Gives the navigation time to happen; afterwards the page must still be at its own address and
  // its bridge must still answer.
  pump_for(1500ms);
  EXPECT_EQ(page("return location.href;"), "\"qm://app/index.html\"");
  EXPECT_EQ(page("return await window.quellmark.invoke('echo', {still: 'here'}).then(() => 'ok');"), "\"ok\"");
  // Exactly one echo call reaches the handler, carrying the arguments exactly as the page sent
  // them.
  EXPECT_EQ(calls_of("echo"), std::vector<std::string>{R"({"still":"here"})"});
}

// The program's own page in the shell: it starts, draws what get_state answers, follows the program's events
// and sends a change as a whole settings record.
TEST_F(GtkShellTest, TheProgramsPageRunsInTheShell) {
  wait_for_page();
  // The page draws "Off" from the "off" state in the fixture's get_state answer.
  ASSERT_TRUE(pump_until([&] { return page("return document.getElementById('chip').textContent;") == "\"Off\""; }));
  EXPECT_EQ(page("return document.title;"), "\"Quellmark\"");
  EXPECT_EQ(page("return document.getElementById('band').className;"), "\"band off\"");
  ASSERT_TRUE(shell->emit("main", "show-tutorial", "null").has_value());
  EXPECT_TRUE(pump_until([&] { return page("return document.getElementById('tutorial').hidden;") == "false"; }));
  EXPECT_EQ(page("return document.getElementById('home').hidden;"), "true");
  page("document.getElementById('echo').click(); return true;");
  ASSERT_TRUE(pump_until([&] { return !calls_of("set_settings").empty(); }));
  // The change is sent as the whole settings record: the enabled flag from get_state plus the new
  // echo flag.
  EXPECT_EQ(calls_of("set_settings"), std::vector<std::string>{R"({"settings":{"enabled":true,"echo":true}})"});
}

TEST_F(GtkShellTest, TheWindowIsCreatedHiddenAndAnswersItsRequests) {
  EXPECT_EQ(shell->is_visible("main").value(), false);
  // Hidden means both that the shell reports it and that xdotool finds no visible window with the
  // title.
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
  // The window still exists after the close request, while the unknown label "other" fails every
  // request.
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_FALSE(shell->is_visible("other").has_value());
  EXPECT_FALSE(shell->show("other").has_value());
}

TEST_F(GtkShellTest, ThePagesCommandsReachTheApplicationsDispatcher) {
  auto state = std::make_shared<AppState>();
  state->settings.quality = "high";
  {
    std::lock_guard lock(state->status->mutex);
    // A message with quotes checks that the snapshot's escaping matches on both sides.
    state->status->status.message = "Ready \"now\"";
  }
  shell->manage(state);
  auto runtime = std::make_shared<TaskRuntime>(2, 1);
  auto dispatcher = std::make_shared<CommandDispatcher>(shell, runtime);
  register_app_commands(*dispatcher);
  register_tutorial_commands(*dispatcher);
  // Replaces the fixture's handler, so this test's commands reach the real dispatcher.
  shell->set_page_commands([dispatcher](std::string command, std::string args, GtkShell::Reply reply) {
    dispatcher->dispatch(std::move(command), std::move(args), std::move(reply));
  });
  wait_for_page();
  // The snapshot's JSON is quoted into a JS string literal and then parsed and stringified by the
  // page, so both sides go through the same JSON.stringify.
  EXPECT_EQ(page("return JSON.stringify(await window.quellmark.invoke('get_state', {}));"),
            page("return JSON.stringify(JSON.parse(" + [&] {
              std::string quoted;
              json::append_string(quoted, state_snapshot_json(state_snapshot(*state)));
              return quoted;
            }() + "));"));
  EXPECT_EQ(page("return await window.quellmark.invoke('tutorial_seen');"), "false");
  // The dispatcher's error sentence differs from the fixture handler's one.
  EXPECT_EQ(page("try { await window.quellmark.invoke('no_such_command', {}); return 'resolved'; } catch (e) { return e; }"),
            "\"Command no_such_command not found\"");
  // Stops the runtime's tasks while the shell and dispatcher are still alive.
  runtime->shutdown();
}

TEST_F(GtkShellTest, ANotificationReachesTheServerAndItsClickShowsTheWindow) {
  // With no server on the bus yet, notify must fail.
  EXPECT_FALSE(shell->notify("Quellmark 2.6.0 is available", "Open Quellmark to update.").has_value())
      << "no notification server runs yet";
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.ready());
  // The handler holds only a weak reference, so it keeps no ownership of the shell.
  std::weak_ptr<GtkShell> weak = shell;
  shell->add_notification_click_handler([weak] {
    if (auto s = weak.lock()) show_main_window(*s);
  });
  auto shown = shell->notify("Quellmark 2.6.0 is available", "Open Quellmark to update.");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // Notes are recorded on the server's thread, so the test pumps until one appears.
  ASSERT_TRUE(pump_until([&] { return server.notes().size() == 1; }));
  auto note = server.notes().front();
  EXPECT_EQ(note.app, "Quellmark");
  EXPECT_EQ(note.summary, "Quellmark 2.6.0 is available");
  EXPECT_EQ(note.body, "Open Quellmark to update.");
  ASSERT_GE(note.actions.size(), 1u);
  EXPECT_EQ(note.actions.front(), "default");
  EXPECT_EQ(shell->is_visible("main").value(), false);
  // The click sends the "default" action, which should show the hidden window through the handler.
  server.click(note.id);
  EXPECT_TRUE(pump_until([&] { return shell->is_visible("main").value_or(false); }));
}

// Starts `trayer` (an XEmbed tray) in the top left corner; answers the centre of its window.
struct Tray {
  FILE* process = nullptr;
  int x = 0, y = 0;
  // With "exec" the shell becomes trayer itself, a direct child of this process, which `pkill -P`
  // matches in the destructor.
  Tray() {
    process = ::popen("exec trayer --edge top --align left --widthtype pixel --width 40 --heighttype pixel --height 40 "
                      "--SetDockType false --expand false >/dev/null 2>&1", "w");
  }
  ~Tray() {
    // Kills trayer before `pclose`, which waits for the child to exit.
    run("pkill -x -P " + std::to_string(::getpid()) + " trayer");
    if (process) ::pclose(process);
  }
};

TEST_F(GtkShellTest, TheTrayIconReportsClicksAndOpensItsMenuOnTheRightButton) {
  Tray tray;
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    id = run("xdotool search --onlyvisible --class trayer | head -1");
    return !id.empty();
  })) << "trayer did not start";

  std::vector<std::string> events, chosen;
  TrayIconRequest icon;
  std::string_view png = tray_image_png();
  icon.png.assign(png.begin(), png.end());
  icon.tooltip = "Quellmark Beta: off";
  // The empty middle entry stands between two ordinary items; the keyboard step below relies on
  // "last" being the final item.
  icon.menu = {{"first", "First"}, {"", "", true, true}, {"last", "Last"}};
  icon.on_menu = [&](const std::string& item) { chosen.push_back(item); };
  icon.on_icon = [&](const TrayIconEvent& e) {
    events.push_back(std::to_string(int(e.kind)) + "/" + std::to_string(int(e.button)) + "/" + std::to_string(int(e.state)));
  };
  ASSERT_TRUE(shell->create_tray_icon(icon).has_value());
  // The shell takes a single tray icon, so a second one is refused.
  EXPECT_FALSE(shell->create_tray_icon(icon).has_value());
  // Gives trayer time to embed the icon before the texts change.
  pump_for(1000ms);
  EXPECT_TRUE(shell->set_tray_tooltip("main", "Quellmark Beta: on").has_value());
  EXPECT_FALSE(shell->set_tray_tooltip("other", "x").has_value());
  EXPECT_TRUE(shell->set_menu_item_text("last", "Quit").has_value());
  EXPECT_FALSE(shell->set_menu_item_text("missing", "x").has_value());

  // The icon sits in the tray's top left corner.
  run("xdotool mousemove --sync 20 20 click 1");
  EXPECT_TRUE(pump_until([&] { return events.size() >= 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"0/0/1", "0/0/0"}));  // left press, left release
  EXPECT_TRUE(chosen.empty());

  events.clear();
  // The right button opens the menu.
  run("xdotool mousemove --sync 20 20 click 3");
  EXPECT_TRUE(pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events.front(), "0/1/1");  // right press; the open menu takes the release
  pump_for(500ms);
  // The menu has the keyboard: Up selects the last item, Return chooses it.
  run("xdotool key Up");
  pump_for(200ms);
  run("xdotool key Return");
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"last"});
}

// Runs a call of the test's watcher on another thread while this one turns the loop the item answers on.
template <class F>
auto on_the_side(F call) {
  // The call runs on another thread because the item answers on this thread's loop, which is
  // pumped here until the future is ready.
  auto answer = std::async(std::launch::async, std::move(call));
  EXPECT_TRUE(pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; })) << "the item did not answer";
  // If pumping timed out, `get()` still waits until the call itself ends.
  return answer.get();
}

// The callbacks capture `events` and `chosen` by reference, so the caller's vectors must outlive
// the icon. The entries are: one ordinary item, one disabled item, one separator, and one label
// with an underscore.
TrayIconRequest test_tray(std::vector<std::string>& events, std::vector<std::string>& chosen) {
  TrayIconRequest icon;
  std::string_view png = tray_image_png();
  icon.png.assign(png.begin(), png.end());
  icon.tooltip = "Quellmark Beta: off";
  icon.menu = {{"first", "First"}, {"off", "Not now", false}, {"", "", true, true}, {"last", "Last_one"}};
  icon.on_menu = [&](const std::string& item) { chosen.push_back(item); };
  icon.on_icon = [&](const TrayIconEvent& e) {
    events.push_back(std::to_string(int(e.kind)) + "/" + std::to_string(int(e.button)) + "/" + std::to_string(int(e.state)));
  };
  return icon;
}

// Counts the captured lines containing `text`; each match adds 1 through bool-to-integer
// conversion.
std::size_t lines_with(qm_core::log::ScopedCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.sink().lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

TEST_F(GtkShellTest, WithAWatcherOnTheBusTheTrayIsAStatusNotifierItemWithTheSameMenuAndHandlers) {
  // The watcher must own its name before the icon is created, so the item finds it.
  testing::FakeSniWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  std::vector<std::string> events, chosen;
  ASSERT_TRUE(shell->create_tray_icon(test_tray(events, chosen)).has_value());
  EXPECT_FALSE(shell->create_tray_icon(test_tray(events, chosen)).has_value());
  // The item registers while the loop turns.
  ASSERT_TRUE(pump_until([&] { return watcher.item().has_value(); })) << "the item did not register";
  EXPECT_EQ(watcher.registrations(), 1);

  EXPECT_EQ(on_the_side([&] { return watcher.string_property("Title"); }), "Quellmark");
  EXPECT_EQ(on_the_side([&] { return watcher.string_property("Status"); }), "Active");
  EXPECT_EQ(on_the_side([&] { return watcher.string_property("Menu"); }), "/MenuBar");
  EXPECT_EQ(on_the_side([&] { return watcher.tooltip_text(); }), "Quellmark Beta: off");
  // 64 × 64 pixels at 4 bytes each gives 16384 bytes.
  EXPECT_EQ(on_the_side([&] { return watcher.icon_sizes(); }),
            (std::vector<std::vector<std::int64_t>>{{64, 64, 64 * 64 * 4}}));
  // A literal "_" is doubled, which dbusmenu shows as one.
  EXPECT_EQ(on_the_side([&] { return watcher.menu(); }),
            (std::vector<std::string>{"First", "Not now(off)", "-", "Last__one"}));

  // The host's choices reach the menu handler with the item's id; a disabled item does nothing.
  EXPECT_TRUE(on_the_side([&] { return watcher.click("Last__one"); }));
  // The call to the disabled entry is answered, so it returns true, but `chosen` gains nothing
  // from it.
  EXPECT_TRUE(on_the_side([&] { return watcher.click("Not now(off)"); }));
  EXPECT_TRUE(on_the_side([&] { return watcher.click("First"); }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"last", "first"}));
  // A primary activation is the left click, released; a secondary one the middle button.
  EXPECT_TRUE(on_the_side([&] { return watcher.activate(); }));
  EXPECT_TRUE(on_the_side([&] { return watcher.secondary_activate(); }));
  // Activation gives "0/0/0" and secondary activation gives "0/2/0".
  EXPECT_EQ(events, (std::vector<std::string>{"0/0/0", "0/2/0"}));

  // Tooltip and item texts follow, with the signals a host listens for.
  EXPECT_TRUE(shell->set_tray_tooltip("main", "Quellmark Beta: on").has_value());
  EXPECT_FALSE(shell->set_tray_tooltip("other", "x").has_value());
  EXPECT_TRUE(shell->set_menu_item_text("first", "Turn on").has_value());
  EXPECT_FALSE(shell->set_menu_item_text("missing", "x").has_value());
  EXPECT_EQ(on_the_side([&] { return watcher.tooltip_text(); }), "Quellmark Beta: on");
  EXPECT_EQ(on_the_side([&] { return watcher.menu(); }),
            (std::vector<std::string>{"Turn on", "Not now(off)", "-", "Last__one"}));
  // The tooltip change sends NewToolTip and the label change sends ItemsPropertiesUpdated, in that
  // order.
  EXPECT_TRUE(pump_until([&] { return watcher.signals().size() >= 2; }));
  EXPECT_EQ(watcher.signals(), (std::vector<std::string>{"NewToolTip", "ItemsPropertiesUpdated"}));
  // None of these tray actions showed the window.
  EXPECT_EQ(shell->is_visible("main").value(), false);
}

TEST_F(GtkShellTest, WithNoTrayAtAllTheWindowIsShownAndTheReasonLoggedOnce) {
  qm_core::log::ScopedCapture log;
  std::vector<std::string> events, chosen;
  // With neither a tray nor a watcher, creating the icon still succeeds, and the window stays
  // hidden at first.
  ASSERT_TRUE(shell->create_tray_icon(test_tray(events, chosen)).has_value());
  EXPECT_EQ(shell->is_visible("main").value(), false);
  // The window is shown later, while the loop turns.
  ASSERT_TRUE(pump_until([&] { return shell->is_visible("main").value_or(false); }));
  EXPECT_EQ(lines_with(log, "No tray shows Quellmark's icon"), 1u);
  // A later change of the tray's texts still works, and says nothing more.
  EXPECT_TRUE(shell->set_tray_tooltip("main", "Quellmark Beta: on").has_value());
  EXPECT_EQ(lines_with(log, "No tray shows Quellmark's icon"), 1u);
}

TEST_F(GtkShellTest, AWatcherThatRefusesTheItemLeavesTheXEmbedIconThenTheWindowWithoutATray) {
  qm_core::log::ScopedCapture log;
  testing::FakeSniWatcher watcher(true);
  ASSERT_TRUE(watcher.ready());
  std::vector<std::string> events, chosen;
  ASSERT_TRUE(shell->create_tray_icon(test_tray(events, chosen)).has_value());
  ASSERT_TRUE(pump_until([&] { return watcher.registrations() == 1; }));
  // The refused registration falls back to the XEmbed icon. With no tray running, the window is
  // then shown and both reasons are logged once.
  ASSERT_TRUE(pump_until([&] { return shell->is_visible("main").value_or(false); }));
  EXPECT_EQ(lines_with(log, "The tray's watcher did not take Quellmark's icon"), 1u);
  EXPECT_EQ(lines_with(log, "No tray shows Quellmark's icon"), 1u);
}

}  // namespace
}  // namespace qm_app
