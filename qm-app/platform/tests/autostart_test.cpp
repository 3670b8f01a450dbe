/*
 * Tests the autostart entry in three ways. Its Exec value, read back the way a desktop environment
 * parses it, must always give the program path and "--background". The entry must be written and
 * deleted only for an installed copy, with a failed write logged once. The installer's menu entry
 * must follow a copy that was moved. exec_arguments is the separate parser these round trips are
 * checked against.
 */
#include "qm-app/platform/autostart.hpp"

#include <gtest/gtest.h>

#include "qm-core/log.hpp"
#include "qm-app/testing/test_folder.hpp"
#include "qm-core/installed_copy.hpp"

namespace qm_app {
namespace {

using testing::read_text;
using testing::TestFolder;

// Reads an Exec value back the way a desktop environment does: string escapes, then quoting, then
// field codes ("%%" is a percent sign; any other field code is reported).
std::vector<std::string> exec_arguments(std::string_view value, bool& bad) {
  // First pass: undoes the desktop file's string escapes, where "\s" is a blank and any other
  // escaped character stands for itself, so two backslashes become one.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char e = value[++i];
      unescaped += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 's' ? ' ' : e;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string arg;
  bool quoted = false, any = false;
  // Second pass: splits at blanks outside quotes. Inside quotes a backslash escapes only '"', '`',
  // '$' and itself, and "%%" is one percent sign.
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted) {
      if (c == '"') quoted = false;
      else if (c == '\\' && i + 1 < unescaped.size() && std::string_view("\"`$\\").find(unescaped[i + 1]) != std::string_view::npos) arg += unescaped[++i];
      else if (c == '%') { if (i + 1 < unescaped.size() && unescaped[i + 1] == '%') arg += unescaped[++i]; else bad = true; }
      else arg += c;
    } else if (c == ' ') {
      if (any) args.push_back(arg);
      arg.clear();
      any = false;
    } else if (c == '"') {
      // Setting `any` at the opening quote keeps "" as an empty argument instead of dropping it.
      quoted = any = true;
    } else {
      // Outside quotes, a percent sign, a backslash or a newline should never appear in a written
      // value, so each one is flagged.
      if (c == '%' || c == '\\' || c == '\n') bad = true;
      arg += c;
      any = true;
    }
  }
  // An unclosed quote is flagged.
  if (quoted) bad = true;
  if (any) args.push_back(arg);
  return args;
}

TEST(Autostart, ExecLineKeepsEveryPathWhole) {
  // Paths with blanks, quotes, shell characters, look-alike field codes, an embedded entry header
  // and control characters must each come back as one whole argument.
  const std::string paths[] = {
      "/opt/Quellmark/quellmark",
      "/home/a b/My \"Apps\"/quell`mark`$HOME\\x",
      "/tmp/100% sure/%u",
      "/tmp/line\nExec=/bin/evil\n[Desktop Entry]",
      "/tmp/tab\there\r/caf\xC3\xA9",
  };
  for (const auto& path : paths) {
    auto value = run_value_data(path);
    ASSERT_TRUE(value) << path;
    // A raw newline in the value would start a new line in the entry.
    EXPECT_EQ(value->find('\n'), std::string::npos);
    bool bad = false;
    EXPECT_EQ(exec_arguments(*value, bad), (std::vector<std::string>{path, "--background"})) << *value;
    EXPECT_FALSE(bad) << *value;
  }
  EXPECT_EQ(*run_value_data("/opt/q/quellmark"), "\"/opt/q/quellmark\" --background");
  EXPECT_EQ(*run_value_data("/a\\b%c\"d"), "\"/a\\\\\\\\b%%c\\\\\"d\" --background");
  // A control character with no escape, or a byte that is not valid UTF-8, gives no value.
  EXPECT_FALSE(run_value_data("/tmp/bell\x07"));
  EXPECT_FALSE(run_value_data("/tmp/\xFF"));
}

TEST(Autostart, EntryIsWrittenAndDeleted) {
  TestFolder folder;
  auto entry = folder.path() / "autostart" / "Quellmark.desktop";
  // Deleting an entry that does not exist counts as success.
  EXPECT_TRUE(set_run_value(entry, std::nullopt));  // nothing to delete yet
  // The autostart folder does not exist yet, so this also checks that it gets created.
  ASSERT_TRUE(set_run_value(entry, *run_value_data("/tmp/line\nExec=/bin/evil")));
  EXPECT_EQ(read_text(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quellmark\n"
            "Exec=\"/tmp/line\\nExec=/bin/evil\" --background\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // A value holding a raw newline is refused, not written.
  EXPECT_FALSE(set_run_value(entry, std::string("\"/x\" --background\nExec=/bin/evil")));
  EXPECT_TRUE(set_run_value(entry, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(set_run_value(entry, std::nullopt));
}

TEST(Autostart, EntryPathFollowsTheConfigurationFolder) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/u";
    return std::nullopt;
  };
  // With only HOME set, the configuration folder defaults to HOME/.config.
  EXPECT_EQ(autostart_entry_path(env), "/home/u/.config/autostart/Quellmark.desktop");
}

TEST(Autostart, OnlyAnInstalledCopyTouchesTheEntry) {
  TestFolder folder;
  auto exe = folder / "quellmark";
  auto entry = folder.path() / "config" / "autostart" / "Quellmark.desktop";
  qm_core::log::ScopedCapture capture;

  // No uninstaller sits beside exe yet, so the copy is not installed and nothing is written.
  update_launch_at_login(true, exe, entry);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // An empty uninstaller file beside exe is enough for the copy to count as installed.
  testing::write_text(folder.path() / qm_core::uninstaller_name, "");
  update_launch_at_login(false, exe, entry);  // nothing there to delete: no warning
  update_launch_at_login(true, exe, entry);
  bool bad = false;
  std::string text = read_text(entry);
  auto exec = text.substr(text.find("Exec=") + 5);
  exec = exec.substr(0, exec.find('\n'));
  EXPECT_EQ(exec_arguments(exec, bad), (std::vector<std::string>{exe.string(), "--background"}));
  update_launch_at_login(false, exe, entry);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // None of the steps above logs anything.
  EXPECT_TRUE(capture.sink().lines().empty());

  // A file where the autostart folder should be: the write fails and is logged once.
  auto blocked = folder.path() / "blocked";
  testing::write_text(blocked, "");
  update_launch_at_login(true, exe, blocked / "Quellmark.desktop");
  ASSERT_EQ(capture.sink().lines().size(), 1u);
  EXPECT_EQ(capture.sink().lines()[0].target, "Quellmark::system");
  EXPECT_EQ(capture.sink().lines()[0].level, qm_core::log::Level::Warn);
  EXPECT_TRUE(capture.sink().lines()[0].message.starts_with("Couldn't update start with Windows: ")) << capture.sink().lines()[0].message;
  // Either of these two error numbers is accepted as the reason.
  EXPECT_TRUE(capture.sink().lines()[0].message.ends_with("(os error 17)") || capture.sink().lines()[0].message.ends_with("(os error 20)"))
      << capture.sink().lines()[0].message;
}

// The installer's menu entry follows a copy that was moved: only its Exec line changes, and only in an entry
// that is Quellmark's own.
TEST(Autostart, MenuEntryFollowsAMovedCopy) {
  TestFolder folder;
  const auto moved = folder.path() / "new place" / "lib" / "quellmark" / "quellmark";
  const auto entry = menu_entry_path(moved);
  // The menu entry lies in share/applications two folders above the program's own folder.
  EXPECT_EQ(entry, folder.path() / "new place" / "share" / "applications" / "quellmark.desktop");
  std::filesystem::create_directories(entry.parent_path());
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quellmark\n";
  const std::string tail = "\nIcon=quellmark\nTerminal=false\n";
  const std::string right = head + "Exec=\"" + moved.string() + "\"" + tail;
  struct Case {
    const char* what;
    std::optional<std::string> before;  // absent: no entry
    std::optional<std::string> after;   // absent: no entry
  };
  // Only the Exec line of the program's own entry is rewritten; a final line without a newline
  // stays without one, another program's entry is left byte for byte, and a missing entry stays
  // missing while the call still succeeds.
  const Case cases[] = {
      {"the old place", head + "Exec=\"/old place/lib/quellmark/quellmark\"" + tail, right},
      {"the old place, last line", head + "Exec=\"/old/lib/quellmark/quellmark\"", head + "Exec=\"" + moved.string() + "\""},
      {"already right", right, right},
      {"not Quellmark's", "[Desktop Entry]\nName=Other\nExec=/bin/other\n", "[Desktop Entry]\nName=Other\nExec=/bin/other\n"},
      {"no entry", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(entry);
    if (c.before) testing::write_text(entry, *c.before);
    EXPECT_TRUE(update_menu_entry(moved, entry));
    EXPECT_EQ(std::filesystem::exists(entry), c.after.has_value());
    if (c.after) EXPECT_EQ(read_text(entry), *c.after);
  }
  // A link in its place is left alone, and so is what it points at.
  std::filesystem::remove(entry);
  testing::write_text(folder.path() / "elsewhere.desktop", head + "Exec=/old" + tail);
  std::filesystem::create_symlink(folder.path() / "elsewhere.desktop", entry);
  // The link is neither replaced nor followed, and the call still succeeds.
  EXPECT_TRUE(update_menu_entry(moved, entry));
  EXPECT_EQ(read_text(folder.path() / "elsewhere.desktop"), head + "Exec=/old" + tail);
  EXPECT_TRUE(std::filesystem::is_symlink(entry));
}

}  // namespace
}  // namespace qm_app
