/*
 * Tests the pieces of the diagnostics text and the whole built text. The log tail reader and
 * profile redaction are checked against small strings and files. The hardware lines are checked
 * against fake kernel trees written into a temporary folder. build_diagnostics is run by a fixture
 * that supplies a fixed machine store, a missing hardware root, a log folder, a device lister and
 * the profile "/home/ann". The log budget tests write logs of exact byte sizes so each cut point
 * can be predicted.
 */
#include "qm-app/services/feedback/diagnostics.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qm-app/services/feedback/hardware_lines.hpp"
#include "qm-app/support/version.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TestFolder;
using testing::write_text;

// The fake kernel tree nests files several folders deep, so the parent folders are created before
// the text is written.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

TEST(ReadTail, CutsAtWholeLines) {
  TestFolder folder;
  struct Case {
    std::string content;
    std::size_t max;
    std::optional<std::string> expected;
  };
  // read_tail keeps at most max bytes from the end. When it cuts, it drops the partial first line
  // and puts the marker in front. In "one\ntwo\nthree\n", a 9-byte window starts inside "two", so
  // that line goes; a 10-byte window starts right after a line break, so "two" stays. With no line
  // break in the window, the cut text is kept as it is. Invalid bytes come back as U+FFFD.
  const Case cases[] = {
      {"one\ntwo\n", 8, "one\ntwo\n"},                              // fits: no marker
      {"one\ntwo\nthree\n", 9, "[...earlier lines cut]\nthree\n"},  // "o\nthree\n": the partial line goes
      {"one\ntwo\nthree\n", 10, "[...earlier lines cut]\ntwo\nthree\n"},  // the byte before is "\n": kept
      {"abcdefgh", 4, "[...earlier lines cut]\nefgh"},              // no line break: stays whole
      {"x\nab\xff\xfe\n", 5, "[...earlier lines cut]\nab\uFFFD\uFFFD\n"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    write_text(folder / "log", c.content);
    EXPECT_EQ(read_tail(folder / "log", c.max), c.expected) << c.content << " / " << c.max;
  }
  // A missing path and a folder both give none rather than an empty text.
  EXPECT_EQ(read_tail(folder / "missing", 10), std::nullopt);
  EXPECT_EQ(read_tail(folder.path(), 10), std::nullopt);  // a folder is no text file
  // Neither a link (to a key, say) nor a FIFO, which would block the report, is read.
  write_text(folder / "id_ed25519", "SECRET KEY\n");
  std::filesystem::create_symlink(folder / "id_ed25519", folder / "panic-1.txt");
  EXPECT_EQ(read_tail(folder / "panic-1.txt", 100), std::nullopt);
  // The FIFO must be created successfully, or the check below would test a missing file instead.
  ASSERT_EQ(::mkfifo((folder / "panic-2.txt").c_str(), 0600), 0);
  EXPECT_EQ(read_tail(folder / "panic-2.txt", 100), std::nullopt);
}

TEST(Redaction, HidesTheProfileInEveryForm) {
  struct Case {
    std::string text;
    std::optional<std::string> profile;
    std::string expected;
  };
  // The profile is hidden in its backslash, JSON-doubled backslash and forward-slash forms. A root
  // profile or one of three bytes or fewer is left alone. The match is on plain text, so
  // "/home/annex" becomes "~ex". A profile that is not UTF-8 leaves the text unchanged, and
  // trailing slashes on the profile are ignored.
  const Case cases[] = {
      {R"(at C:\Users\u1\x, json "C:\\Users\\u1\\y", url C:/Users/u1/z)", R"(C:\Users\u1)",
       R"(at ~\x, json "~\\y", url ~/z)"},
      {"log /home/ann/.local/share and \"input\": \"/home/ann/mic\"", "/home/ann",
       "log ~/.local/share and \"input\": \"~/mic\""},
      {"/home/ann/a", "/", "/home/ann/a"},           // a root profile hides nothing
      {"C:\\x C:\\", "C:\\", "C:\\x C:\\"},           // three bytes or fewer: unchanged
      {"/home/ann/a", std::nullopt, "/home/ann/a"},
      {"/home/annex /home/ann", "/home/ann", "~ex ~"},
      {"/home/\xff/a", "/home/\xff", "/home/\xff/a"},  // not UTF-8: unchanged
      {"log /home/ann/x and /home/ann", "/home/ann/", "log ~/x and ~"},  // a trailing slash is not part of it
      {"/home/ann/x", "/home/ann//", "~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_profile(c.text, c.profile), c.expected) << c.text;
}

// A home reached through a link is hidden in both forms: the logs and settings name the real folder too.
TEST(Redaction, HidesTheRealFolderBehindALinkedHome) {
  TestFolder folder;
  fs::create_directories(folder / "disks/data/ann");
  // canonical gives the fully resolved folder, which is the form that resolving the linked home
  // produces, so both spellings in the text can be checked.
  const fs::path real = fs::canonical(folder / "disks/data/ann");
  fs::create_directory_symlink(real, folder / "ann");
  const std::string home = (folder / "ann").string();
  const std::string text = "settings " + real.string() + "/mic, log " + home + "/x and " + real.string() + "/";
  EXPECT_EQ(redact_profile(text, home), "settings ~/mic, log ~/x and ~/");
  // A trailing slash on the linked home still hides both forms.
  EXPECT_EQ(redact_profile(text, home + "/"), "settings ~/mic, log ~/x and ~/");
}

TEST(Diagnostics, DeviceText) {
  // Each entry is a name and two flags. The first flag adds "[default]" and the second adds
  // "(speakers)", as the expected text shows.
  DiagnosticsDevices devices{{{"Mic A", true, false}, {"Mic B", false, false}},
                             {{"Speakers", true, true}, {"CABLE Input", false, false}}};
  EXPECT_EQ(device_text(devices),
            "Microphones:\n  Mic A [default]\n  Mic B\nOutputs:\n  Speakers [default] (speakers)\n  CABLE Input\n");
  // A failed listing becomes a single line that carries the error message.
  EXPECT_EQ(device_text(qm_core::fail(std::string("no sound server"))),
            "(couldn't list devices: no sound server)\n");
}

TEST(HardwareLines, DriverDatesMemoryAndBattery) {
  struct DateCase {
    std::optional<std::string> in;
    std::string out;
  };
  // Only a text with exactly three dash-separated parts is reordered, so an already ISO date gets
  // shuffled and a date without dashes stays as it is.
  const DateCase dates[] = {{"6-21-2006", "2006-06-21"}, {"12-1-2023", "2023-12-01"},
                            {"2006-06-21", "21-2006-06"}, {"20060621", "20060621"},
                            {"1-2", "1-2"},              {std::nullopt, ""}};
  for (const auto& d : dates) EXPECT_EQ(driver_date_text(d.in), d.out);
  EXPECT_EQ(memory_line(17179869184ull), "Memory: 16.0 GB");
  EXPECT_EQ(memory_line(8250597376ull), "Memory: 7.7 GB");
  EXPECT_EQ(battery_line(57), "Battery: yes, 57%");
  EXPECT_EQ(battery_line(0), "Battery: yes, 0%");
  EXPECT_EQ(battery_line(255), "Battery: yes");
  EXPECT_EQ(battery_line(std::nullopt), "Battery: yes");
}

TEST(HardwareLines, ReadFromAFakeRoot) {
  TestFolder root;
  // Without any pci.ids under this root, cards are named by the vendor prefix and PCI id.
  write_file(root / "sys/class/drm/card0/device/uevent", "DRIVER=i915\nPCI_CLASS=30000\nPCI_ID=8086:46A6\n");
  // card1 is missing; card2 is still listed.
  write_file(root / "sys/class/drm/card2/device/uevent", "DRIVER=nvidia\nPCI_ID=10DE:2484\n");
  write_file(root / "sys/module/nvidia/version", "535.54.03\n");
  // card40 lies beyond the scanned range and must not produce a line.
  write_file(root / "sys/class/drm/card40/device/uevent", "DRIVER=x\nPCI_ID=1234:5678\n");  // beyond card31
  write_file(root / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  write_file(root / "sys/class/dmi/id/product_name", "21AH\n");
  // The "MemTotal" line is not first, so the reader must search for it; 16303420 kB comes out as
  // 15.5 GB.
  write_file(root / "proc/meminfo", "MemFree:  100 kB\nMemTotal:       16303420 kB\n");
  write_file(root / "sys/class/power_supply/AC/type", "Mains\n");
  // The headset-style battery comes with a Device scope, so only BAT0's 57% may be reported.
  write_file(root / "sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  write_file(root / "sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
  write_file(root / "sys/class/power_supply/hidpp_battery_0/capacity", "12\n");
  write_file(root / "sys/class/power_supply/BAT0/type", "Battery\n");
  write_file(root / "sys/class/power_supply/BAT0/capacity", "57\n");
  // Both sources exist; the platform profile wins over the governor.
  write_file(root / "sys/firmware/acpi/platform_profile", "balanced\n");
  write_file(root / "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n");
  EXPECT_EQ(hardware_lines(root.path()),
            (std::vector<std::string>{"GPU: Intel 8086:46A6 | driver i915 ()",
                                      "GPU: NVIDIA 10DE:2484 | driver nvidia 535.54.03 ()", "Computer: LENOVO 21AH",
                                      "Memory: 15.5 GB", "Battery: yes, 57%", "Power plan: balanced"}));

  fs::remove(root / "sys/firmware/acpi/platform_profile");
  fs::remove(root / "sys/class/dmi/id/product_name");
  fs::remove_all(root / "sys/class/power_supply/BAT0");
  // Index 2 is the computer line and index 4 the battery line because the two GPU lines and the
  // memory line come first.
  auto lines = hardware_lines(root.path());
  EXPECT_EQ(lines[2], "Computer: LENOVO");
  EXPECT_EQ(lines[4], "Battery: no");  // only a mouse's battery is left
  EXPECT_EQ(lines[5], "Power plan: powersave");
}

TEST(HardwareLines, AnEmptyMachineGivesTheFallbacks) {
  TestFolder root;
  // An empty root has no memory or power plan line, so only the three fallbacks remain.
  EXPECT_EQ(hardware_lines(root.path()), (std::vector<std::string>{"GPU: none found", "Computer: unknown", "Battery: no"}));
}

// The names come from the system's PCI id list when it has one; a card without a PCI id is named by its
// driver; a board without firmware tables by its device tree.
TEST(HardwareLines, NamesFromThePciListAndTheDeviceTree) {
  TestFolder root;
  // The list has a comment line, lowercase ids, a second device under Intel and a "\t\t" subsystem
  // line that must not be taken as a device.
  write_file(root / "usr/share/misc/pci.ids",
             "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t1638  Cezanne\n"
             "8086  Intel Corporation\n\t46a5  Other\n\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
             "\t\t1028 0b19  Subsystem\n10de  NVIDIA Corporation\n");
  write_file(root / "sys/class/drm/card0/device/uevent", "DRIVER=i915\nPCI_ID=8086:46A6\n");
  // FFFF is not under vendor 1002 in the list, so only the vendor's name is expected.
  write_file(root / "sys/class/drm/card1/device/uevent", "DRIVER=amdgpu\nPCI_ID=1002:FFFF\n");
  write_file(root / "sys/class/drm/card2/device/uevent", "DRIVER=virtio-pci\n");
  // The length 24 keeps the trailing NUL in the file, as a device tree model has it.
  write_file(root / "sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B\0", 24));
  auto lines = hardware_lines(root.path());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "GPU: Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics] [8086:46A6] | driver i915 ()");
  EXPECT_EQ(lines[1], "GPU: Advanced Micro Devices, Inc. [AMD/ATI] [1002:FFFF] | driver amdgpu ()");
  EXPECT_EQ(lines[2], "GPU: virtio-pci | driver virtio-pci ()");
  EXPECT_EQ(lines[3], "Computer: Raspberry Pi 4 Model B");
}

// The store answers by value name and ignores the key. Its values flow into the SYSTEM section:
// the CPU name, and x86_64 as the architecture.
class FixedStore final : public MachineStore {
 public:
  std::optional<std::string> read_text(std::string_view key, std::string_view name) const override {
    if (name == "ProductName") return "Debian GNU/Linux 12";
    if (name == "DisplayVersion") return "6.1.0";
    if (name == "ProcessorNameString") return "Test CPU @ 3 GHz";
    (void)key;
    return std::nullopt;
  }
  std::optional<std::uint32_t> read_number(std::string_view, std::string_view name) const override {
    if (name == "CurrentBuildNumber") return 6;
    if (name == "UBR") return 1;
    return std::nullopt;
  }
  std::optional<std::uint16_t> native_machine() const override { return machine_x86_64; }
};

class DiagnosticsText : public ::testing::Test {
 protected:
  TestFolder folder;
  DiagnosticsSources sources;
  // The settings text contains the profile path so the SETTINGS section can show redaction; the
  // status text has no path.
  FeedbackTexts texts{"{\n  \"input\": \"/home/ann/mic\"\n}", "{\n  \"state\": \"on\"\n}"};

  DiagnosticsText() {
    sources.machine = std::make_shared<FixedStore>();
    // This folder is never created, so the hardware lines fall back to "none found", "unknown" and
    // "Battery: no".
    sources.hardware_root = folder / "root";
    sources.logs = folder / "logs";
    fs::create_directories(sources.logs);
    sources.list_devices = [] { return DiagnosticsDevices{{{"Mic", true, false}}, {}}; };
    sources.profile = "/home/ann";
  }

  std::string build() { return build_diagnostics(texts, sources); }
};

// Builds lines of 99 fill characters plus '\n', 100 bytes each, then cuts the text to exactly the
// given size, so the last line may be partial.
std::string numbered_lines(std::size_t bytes, char fill) {
  std::string s;
  while (s.size() < bytes) {
    std::string line(99, fill);
    line += '\n';
    s += line;
  }
  s.resize(bytes);
  return s;
}

TEST_F(DiagnosticsText, SectionsInOrderWithTheProfileHidden) {
  write_text(sources.logs / "quellmark.log", "recent line /home/ann/x\n");
  std::string text = build();
  // The report time comes last in the SYSTEM section and varies, so only the text before it is
  // compared.
  EXPECT_TRUE(text.starts_with("=== SYSTEM ===\nLinux: " + windows_version(*sources.machine) +
                               "\nApp: " + std::string(version_text) + "\nArchitecture: x86_64\nCPU: Test CPU @ 3 GHz\n"
                               "GPU: none found\nComputer: unknown\nBattery: no\nReport time: "))
      << text;
  EXPECT_NE(text.find("\n\n=== SETTINGS ===\n{\n  \"input\": \"~/mic\"\n}\n\n=== STATUS ===\n{\n  "
                      "\"state\": \"on\"\n}\n\n=== DEVICES ===\nMicrophones:\n  Mic [default]\nOutputs:\n\n"
                      "=== RECENT LOG ===\nrecent line ~/x\n\n\n"),
            std::string::npos)
      << text;
  // The text ends with the recent log, so any section added after it would fail this check.
  EXPECT_TRUE(text.ends_with("=== RECENT LOG ===\nrecent line ~/x\n\n\n"));
  EXPECT_EQ(text.find("/home/ann"), std::string::npos);
}

TEST_F(DiagnosticsText, LogBudgetDecidesThePreviousLog) {
  // 900000 bytes is well over any share the previous log can get, so its section always starts
  // with the cut marker.
  const std::string previous = numbered_lines(900000, 'p');
  write_text(sources.logs / "quellmark.1.log", previous);

  // A current log of 100000 bytes leaves 686432 bytes for the previous one.
  write_text(sources.logs / "quellmark.log", numbered_lines(100000, 'r'));
  std::string text = build();
  auto prev_at = text.find("=== PREVIOUS LOG ===\n");
  auto recent_at = text.find("=== RECENT LOG ===\n");
  ASSERT_NE(prev_at, std::string::npos);
  ASSERT_LT(prev_at, recent_at);
  // 21 is the length of the PREVIOUS LOG header line, 19 the length of the RECENT LOG header line,
  // and the 2 removes the blank line that ends the previous section.
  std::string prev_section = text.substr(prev_at + 21, recent_at - prev_at - 21 - 2);
  EXPECT_EQ(prev_section, *read_tail(sources.logs / "quellmark.1.log", 786432 - 100000));
  EXPECT_TRUE(prev_section.starts_with("[...earlier lines cut]\npppp"));
  EXPECT_EQ(text.substr(recent_at + 19, 100000), numbered_lines(100000, 'r'));

  // 750000 bytes leave 36432: no previous log section at all.
  write_text(sources.logs / "quellmark.log", numbered_lines(750000, 'r'));
  EXPECT_EQ(build().find("=== PREVIOUS LOG ==="), std::string::npos);

  // A current log over the budget is cut to whole lines after the marker.
  write_text(sources.logs / "quellmark.log", numbered_lines(2000000, 'r'));
  text = build();
  EXPECT_EQ(text.find("=== PREVIOUS LOG ==="), std::string::npos);
  EXPECT_NE(text.find("=== RECENT LOG ===\n[...earlier lines cut]\n" + std::string(99, 'r') + "\n"),
            std::string::npos);

  // A missing current log gives an empty recent section and the full budget to the previous one.
  fs::remove(sources.logs / "quellmark.log");
  text = build();
  // With no current log, the previous one gets the full 786432 bytes and the recent section is
  // empty.
  EXPECT_NE(text.find("=== PREVIOUS LOG ===\n" + *read_tail(sources.logs / "quellmark.1.log", 786432) +
                      "\n\n=== RECENT LOG ===\n\n\n"),
            std::string::npos);
}

TEST_F(DiagnosticsText, ThreeNewestCrashTextsCut) {
  const fs::path crashes = folder / "crashes";
  fs::create_directories(crashes);
  std::vector<fs::path> files;
  // The files are handed over in this order; panic-1 comes fourth among the texts, and the .dmp
  // entry is never shown.
  for (const char* name : {"panic-4.txt", "crash-4.dmp", "panic-3.txt", "panic-2.txt", "panic-1.txt"}) {
    files.push_back(crashes / name);
    write_text(files.back(), std::string("text of ") + name + "\n");
  }
  // At 40000 bytes, panic-3 exceeds the per-crash cut, so its section starts with the marker.
  write_text(crashes / "panic-3.txt", numbered_lines(40000, 'c'));
  sources.crash_files = files;
  std::string text = build();
  EXPECT_NE(text.find("=== panic-4.txt ===\ntext of panic-4.txt\n\n\n"), std::string::npos);
  EXPECT_NE(text.find("=== panic-3.txt ===\n[...earlier lines cut]\n" + std::string(99, 'c')), std::string::npos);
  EXPECT_NE(text.find("=== panic-2.txt ===\n"), std::string::npos);
  EXPECT_EQ(text.find("panic-1.txt"), std::string::npos);
  EXPECT_EQ(text.find("crash-4.dmp"), std::string::npos);
  EXPECT_LT(text.find("=== panic-4.txt"), text.find("=== panic-3.txt"));

  // An unreadable text still counts towards the three.
  fs::remove(crashes / "panic-4.txt");
  text = build();
  EXPECT_EQ(text.find("panic-4.txt"), std::string::npos);
  EXPECT_EQ(text.find("panic-1.txt"), std::string::npos);
}

TEST_F(DiagnosticsText, FailedDeviceListing) {
  sources.list_devices = [] { return qm_core::Result<DiagnosticsDevices>(qm_core::fail(std::string("boom"))); };
  // The error text goes into the DEVICES section, and the RECENT LOG section still follows.
  EXPECT_NE(build().find("=== DEVICES ===\n(couldn't list devices: boom)\n\n=== RECENT LOG ==="), std::string::npos);
}

}  // namespace
}  // namespace qm_app
