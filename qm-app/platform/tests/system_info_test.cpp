/*
 * Checks the system information helpers against an in-memory machine store, so each case controls
 * exactly which registry-style values exist. The version, architecture, CPU and stored-text tests
 * build a fresh FakeStore per case and compare the returned text. One test reads the live machine
 * instead, and the last checks install detection against a temporary folder.
 */
#include "qm-app/platform/system_info.hpp"

#include <map>

#include <gtest/gtest.h>

#include "qm-app/testing/test_folder.hpp"
#include "qm-core/installed_copy.hpp"

namespace qm_app {
namespace {

// Answers text reads from a map keyed by the (key, name) pair, so any pair never set reads as
// absent; that is how the cases model missing values.
class FakeStore final : public MachineStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> texts;
  std::optional<std::uint32_t> ubr;
  std::optional<std::uint16_t> machine;

  void set(std::string_view key, std::string name, std::string value) { texts[{std::string(key), std::move(name)}] = std::move(value); }
  // Only the parts that are present are written, so a missing product, release or build stays
  // absent rather than empty. The revision is assigned unconditionally, so an absent one clears
  // ubr.
  void version(std::optional<std::string> product, std::optional<std::string> release, std::optional<std::string> build,
               std::optional<std::uint32_t> revision) {
    if (product) set(current_version_key, "ProductName", *product);
    if (release) set(current_version_key, "DisplayVersion", *release);
    if (build) set(current_version_key, "CurrentBuildNumber", *build);
    ubr = revision;
  }

  std::optional<std::string> read_text(std::string_view key, std::string_view name) const override {
    auto it = texts.find({std::string(key), std::string(name)});
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> read_number(std::string_view key, std::string_view name) const override {
    // The only numeric value that exists is UBR under the current-version key; every other numeric
    // read is absent.
    if (key == current_version_key && name == "UBR") return ubr;
    return std::nullopt;
  }
  std::optional<std::uint16_t> native_machine() const override { return machine; }
};

TEST(SystemInfo, WindowsVersionText) {
  using O = std::optional<std::string>;
  struct Case {
    O product, release, build;
    std::optional<std::uint32_t> revision;
    const char* text;
  };
  // The cases show these rules. A build of 22000 or above turns each "Windows 10" in the product
  // into "Windows 11", while 21999 does not. An absent or empty release is left out, and an absent
  // build or revision prints as 0. The build must be digits with at most one leading plus and must
  // fit in 32 bits: "4294967295" is kept, while "4294967296", "-22631", "22631 " and "++1" all
  // fall back to 0.
  const Case cases[] = {
      {"Windows 10 Pro", "23H2", "22631", 4169, "Windows 11 Pro 23H2 (build 22631.4169)"},
      {"Windows 10 Pro", "22H2", "19045", 4169, "Windows 10 Pro 22H2 (build 19045.4169)"},
      {"Windows 10 Pro", "21H2", "21999", 1, "Windows 10 Pro 21H2 (build 21999.1)"},
      {"Windows 10 Pro", "21H2", "22000", 1, "Windows 11 Pro 21H2 (build 22000.1)"},
      {"Windows 10 Pro Windows 10", {}, "22000", {}, "Windows 11 Pro Windows 11 (build 22000.0)"},
      {"Windows 10 Pro", {}, "19044", 1288, "Windows 10 Pro (build 19044.1288)"},
      {{}, {}, {}, {}, "Windows (build 0.0)"},
      {"Windows 10 Pro", "", "+22631", 0, "Windows 11 Pro (build 22631.0)"},
      {"Windows 10 Pro", "", "-22631", 0, "Windows 10 Pro (build 0.0)"},
      {"Windows 10 Pro", "", "22631 ", 0, "Windows 10 Pro (build 0.0)"},
      {"Windows 10 Pro", "", "4294967296", 0, "Windows 10 Pro (build 0.0)"},
      {"Windows 10 Pro", "", "++1", 0, "Windows 10 Pro (build 0.0)"},
      {"Windows 10 Pro", "", "4294967295", 0, "Windows 11 Pro (build 4294967295.0)"},
      {"A   B", "", "1", 2, "A  B (build 1.2)"},  // pairs of blanks collapse once, left to right
      {"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "6", 1, "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64 (build 6.1)"},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.version(c.product, c.release, c.build, c.revision);
    EXPECT_EQ(windows_version(store), c.text);
  }
  // A lone plus or an empty text parses as 0, and leading zeros are accepted, so "007" gives 7.
  EXPECT_EQ(parse_build_number("+"), 0u);
  EXPECT_EQ(parse_build_number(""), 0u);
  EXPECT_EQ(parse_build_number("007"), 7u);
}

// With no native machine or an x86_64 one the text is plain "x86_64"; only an arm64 native machine
// adds the emulation note.
TEST(SystemInfo, ArchitectureText) {
  FakeStore store;
  EXPECT_EQ(arch_text(store), "x86_64");
  store.machine = machine_x86_64;
  EXPECT_EQ(arch_text(store), "x86_64");
  store.machine = machine_arm64;
  EXPECT_EQ(arch_text(store), "x86_64 build on an aarch64 PC (emulated)");
}

TEST(SystemInfo, CpuName) {
  struct Case {
    std::optional<std::string> stored;
    const char* name;
  };
  // Leading and trailing blanks, the tab, the newline, the non-ASCII bytes around the name in the
  // fourth case and trailing NUL bytes are all stripped. An all-blank value becomes empty text;
  // only an absent value gives "unknown CPU".
  const Case cases[] = {
      {std::nullopt, "unknown CPU"},
      {"  Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz \t", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
      {"   ", ""},
      {"\xC2\xA0\xE3\x80\x80" "AMD Ryzen 7\xE2\x80\xAF\n", "AMD Ryzen 7"},
      {std::string("Xeon\0\0", 6), "Xeon"},
  };
  for (const auto& c : cases) {
    FakeStore store;
    if (c.stored) store.set(processor_key, "ProcessorNameString", *c.stored);
    EXPECT_EQ(cpu_name(store), c.name);
  }
}

TEST(SystemInfo, StoredTextsAreLimitedTo511Units) {
  struct Case {
    std::string stored;
    std::optional<std::string> read;
  };
  const std::string mic = "\xF0\x9F\x8E\xA4";  // two UTF-16 units
  // The limit counts UTF-16 units, not bytes. 509 letters plus the four-byte character make 511
  // units and pass, while one more letter makes 512 and the read yields nothing. Invalid bytes
  // come back as the three-byte sequence shown, and trailing NULs are cut while the blanks before
  // them stay.
  const Case cases[] = {
      {std::string(511, 'a'), std::string(511, 'a')},
      {std::string(512, 'a'), std::nullopt},
      {std::string(509, 'a') + mic, std::string(509, 'a') + mic},
      {std::string(510, 'a') + mic, std::nullopt},
      {std::string("a\xFF" "b\xC3"), std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD")},
      {std::string(" x \0\0", 5), std::string(" x ")},
      {"", std::string()},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.set("K", "V", c.stored);
    EXPECT_EQ(read_hklm_string(store, "K", "V"), c.read) << c.stored.size();
  }
  // A stored empty text reads as an empty string, but a value never stored reads as absent.
  EXPECT_EQ(read_hklm_string(FakeStore{}, "K", "V"), std::nullopt);
}

// Runs against the real machine, so only the shape of each text is checked; the executable's name
// ties this test to the test binary's file name.
TEST(SystemInfo, RunningSystemTextsAreFilled) {
  EXPECT_FALSE(windows_version().empty());
  EXPECT_NE(windows_version().find("(build "), std::string::npos);
  EXPECT_FALSE(arch_text().empty());
  EXPECT_FALSE(cpu_name().empty());
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "qm-app-tests");
}

TEST(SystemInfo, InstalledWhenUninstallerSitsBesideTheProgram) {
  testing::TestFolder folder;
  auto exe = folder / "quellmark";
  // Before the uninstaller entry exists, a path in that folder is not installed.
  EXPECT_FALSE(is_installed(exe));
  std::filesystem::create_directory(folder.path() / qm_core::uninstaller_name);  // any kind of entry counts
  EXPECT_TRUE(is_installed(exe));
  // A failed path result and a bare name with no folder both count as not installed.
  EXPECT_FALSE(is_installed(qm_core::Result<std::filesystem::path>(std::unexpected<std::string>("no path"))));
  EXPECT_FALSE(is_installed(std::filesystem::path("quellmark")));
}

}  // namespace
}  // namespace qm_app
