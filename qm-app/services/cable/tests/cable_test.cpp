#include "qm-app/services/cable/cable.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "qm-app/testing/test_folder.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

using qm_core::log::Level;
using testing::read_text;
using testing::TestFolder;
using testing::write_text;

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Starts without elevation but reads exit codes as pkexec's (126 declined, 127 refused).
class PkexecCodes final : public Elevator {
 public:
  qm_core::Result<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& folder) const override {
    return DirectStarter().start(program, args, folder);
  }
  End judge(std::uint32_t code) const override { return PkexecElevator().judge(code); }
  std::string refusal_text(std::uint32_t code) const override { return PkexecElevator().refusal_text(code); }
};

class CableTest : public ::testing::Test {
 protected:
  TestFolder folder;
  qm_core::log::ScopedCapture capture;
  std::filesystem::path app = folder / "app";
  std::filesystem::path vbcable = folder / "app" / "vbcable";
  std::filesystem::path temp = folder / "temp";
  std::filesystem::path root = folder / "root";
  std::vector<std::string> names;   // the known files of the test
  std::vector<std::string> digests;
  std::vector<CableFile> files;
  CableSetupContext context;

  void SetUp() override {
    std::filesystem::create_directories(vbcable);
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(root);
    context.exe = app / "quellmark";
    context.temp_root = temp;
    context.elevator = std::make_shared<PkexecCodes>();
    context.store = linux_machine_store(root);
    context.clock = [] { return std::uint64_t{0x1234abcd}; };
  }

  // A stand-in setup: writes what it was started with, records the registration when asked, ends with `code`.
  std::string stand_in(int code, bool registers, const std::string& extra = "") const {
    const auto reg = machine_value_path(root, cable_uninstall_key, cable_uninstall_value).value();
    std::string s = "#!/bin/sh\n";
    s += "d=$(dirname \"$0\")\n";
    s += "{ pwd; echo \"$@\"; ls \"$d\"; } > '" + (folder / "run.txt").string() + "'\n";
    if (registers) s += "mkdir -p '" + reg.parent_path().string() + "' && printf '' > '" + reg.string() + "'\n";
    s += extra;
    s += "exit " + std::to_string(code) + "\n";
    return s;
  }

  // Ships `setup` (and more files) in the "vbcable" folder with matching known digests.
  void ship(const std::string& setup, const std::vector<std::pair<std::string, std::string>>& more = {}) {
    names.clear();
    digests.clear();
    names.emplace_back(cable_setup_name);
    digests.push_back(sha256_hex(bytes(setup)));
    write_text(vbcable / std::string(cable_setup_name), setup);
    for (const auto& [name, text] : more) {
      names.push_back(name);
      digests.push_back(sha256_hex(bytes(text)));
      write_text(vbcable / name, text);
    }
    files.clear();
    for (std::size_t i = 0; i < names.size(); ++i) files.push_back({names[i], digests[i]});
    context.files = files;
  }

  std::string temp_folder_name() const { return "Quellmark-VBCABLE-" + std::to_string(::getpid()) + "-1234abcd"; }
  bool temp_empty() const { return std::filesystem::is_empty(temp); }
  bool logged(Level level, std::string_view text) { return capture.sink().contains(level, text); }
};

TEST_F(CableTest, DigestOfTheShippedSetup) {
  const std::string setup = read_text(std::filesystem::path(QM_SOURCE_DIR) / "qm-app/vbcable" / std::string(cable_setup_name));
  ASSERT_FALSE(setup.empty());
  EXPECT_TRUE(verify_cable_setup(bytes(setup)));
  std::string changed = setup;
  changed[changed.size() / 2] ^= 1;
  auto r = verify_cable_setup(bytes(changed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cable_changed_text);
  EXPECT_EQ(sha256_hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cable_files().front().name, cable_setup_name);
}

TEST_F(CableTest, OutcomeTable) {
  struct Case {
    const char* what;
    int code;
    bool registers;
    bool registered_before;
    std::optional<std::string> error;
  } cases[] = {
      {"installed", 0, true, false, std::nullopt},
      {"code 1 but registered by this run", 1, true, false, std::nullopt},
      {"closed without installing", 0, false, false,
       "The cable's setup closed without setting it up. Try again, and enter your password if asked."},
      {"did not finish", 3, false, false,
       "The cable's setup didn't finish (code 3). Try again."},
      {"re-run that fails over an earlier registration", 1, false, true,
       "The cable's setup didn't finish (code 1). Try again."},
      {"re-run that succeeds over an earlier registration", 0, false, true, std::nullopt},
      {"declined elevation", 126, false, false,
       "Your system needs your password to set it up. Try again and enter it."},
      {"refused elevation", 127, false, false,
       "Couldn't start the cable's setup (Not authorized to run it as an administrator (pkexec code 127))."},
  };
  const auto reg = machine_value_path(root, cable_uninstall_key, cable_uninstall_value).value();
  for (const auto& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (c.registered_before) {
      std::filesystem::create_directories(reg.parent_path());
      write_text(reg, "\"/usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe\" -u -h");
    }
    capture.sink().clear();
    ship(stand_in(c.code, c.registers));
    auto r = run_cable_setup(context);
    EXPECT_EQ(r.has_value(), !c.error) << c.what << (r ? "" : ": " + r.error());
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.what;
    }
    EXPECT_TRUE(logged(Level::Info, "Starting VBCABLE_Setup_x64.exe")) << c.what;
    const bool ran = c.code != 126 && c.code != 127;
    EXPECT_EQ(logged(Level::Info, "VBCABLE_Setup_x64.exe finished with code " + std::to_string(c.code)), ran)
        << c.what;
    EXPECT_EQ(logged(Level::Error, "Couldn't start VBCABLE_Setup_x64.exe: "), c.code == 127) << c.what;
    EXPECT_TRUE(temp_empty()) << c.what;
    // The copy ran in its own folder with the setup's arguments.
    const auto run = read_text(folder / "run.txt");
    EXPECT_TRUE(run.starts_with((temp / temp_folder_name()).string() + "\n-i -h\n")) << run;
  }
}

// The real elevator hands the copy's absolute path and the arguments to pkexec.
TEST_F(CableTest, PkexecGetsTheCopyAndItsArguments) {
  const auto pkexec = folder / "pkexec";
  write_text(pkexec, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (folder / "pkexec.txt").string() + "'\nexec \"$@\"\n");
  std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
  context.elevator = std::make_shared<PkexecElevator>(pkexec);
  ship(stand_in(0, true));
  ASSERT_TRUE(run_cable_setup(context));
  EXPECT_EQ(read_text(folder / "pkexec.txt"),
            (temp / temp_folder_name() / std::string(cable_setup_name)).string() + "\n-i\n-h\n");
  EXPECT_EQ(PkexecElevator().judge(126), Elevator::End::Declined);
  EXPECT_EQ(PkexecElevator().judge(127), Elevator::End::Refused);
  EXPECT_EQ(PkexecElevator().judge(1), Elevator::End::Ran);
}

TEST_F(CableTest, OnlyKnownFilesAreCopied) {
  ship(stand_in(0, true), {{"quellmark-cable.pa", "snippet"}});
  write_text(vbcable / "unknown.dll", "not known");
  std::filesystem::create_directories(vbcable / "sub");
  write_text(vbcable / "sub" / "quellmark-cable.pa", "inside a subfolder");
  std::filesystem::create_symlink(vbcable / "quellmark-cable.pa", vbcable / "link.pa");
  ASSERT_TRUE(run_cable_setup(context));
  const auto run = read_text(folder / "run.txt");
  EXPECT_NE(run.find("\nVBCABLE_Setup_x64.exe\nquellmark-cable.pa\n"), std::string::npos) << run;
  EXPECT_EQ(run.find("unknown.dll"), std::string::npos) << run;
  EXPECT_EQ(run.find("sub"), std::string::npos) << run;
  EXPECT_EQ(run.find("link.pa"), std::string::npos) << run;
}

TEST_F(CableTest, ChangedFilesStopBeforeAnythingRuns) {
  ship(stand_in(0, true), {{"quellmark-cable.pa", "snippet"}});
  write_text(vbcable / "quellmark-cable.pa", "snippet, changed");
  auto r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cable_changed_text);
  EXPECT_FALSE(std::filesystem::exists(folder / "run.txt"));
  EXPECT_TRUE(temp_empty());

  ship(stand_in(0, true));
  std::string setup = read_text(vbcable / std::string(cable_setup_name));
  setup[5] ^= 1;
  write_text(vbcable / std::string(cable_setup_name), setup);
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cable_changed_text);
  EXPECT_TRUE(temp_empty());  // no temporary folder was made
  EXPECT_FALSE(logged(Level::Info, "Starting"));
}

TEST_F(CableTest, MissingSetupAndEarlyFailures) {
  ship(stand_in(0, true));
  std::filesystem::remove(vbcable / std::string(cable_setup_name));
  auto r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The cable's setup isn't in this copy of Quellmark.");

  std::filesystem::create_directories(vbcable / std::string(cable_setup_name));
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The cable's setup isn't in this copy of Quellmark.");

  std::filesystem::remove_all(vbcable);
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The cable's setup isn't in this copy of Quellmark.");

  context.exe = std::filesystem::path("quellmark");
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the app has no folder");

  context.exe = qm_core::fail("No such file or directory (os error 2)");
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(temp_empty());
}

TEST_F(CableTest, ExistingTemporaryFolderIsLeftAlone) {
  ship(stand_in(0, true));
  std::filesystem::create_directories(temp / temp_folder_name());
  write_text(temp / temp_folder_name() / "mine", "x");
  auto r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't prepare the cable's setup (File exists (os error 17)).");
  EXPECT_EQ(read_text(temp / temp_folder_name() / "mine"), "x");
  EXPECT_FALSE(std::filesystem::exists(folder / "run.txt"));
}

TEST_F(CableTest, StartFailure) {
  ship("no interpreter line, so not a program\n");
  auto r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't start the cable's setup (Exec format error (os error 8)).");
  EXPECT_TRUE(logged(Level::Error, "Couldn't start VBCABLE_Setup_x64.exe: Exec format error (os error 8)"));
  EXPECT_TRUE(temp_empty());
}

TEST_F(CableTest, SetupStillOpenAfterTheLimit) {
  ship(stand_in(0, true, "exec >/dev/null 2>&1\nsleep 3\n"));
  context.wait_limit = std::chrono::milliseconds(100);
  auto r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The cable's setup is still open. Finish it, then check again here.");
  EXPECT_TRUE(logged(Level::Warn, "VBCABLE_Setup_x64.exe was still running after "));
  EXPECT_FALSE(logged(Level::Info, "finished with code"));
  EXPECT_TRUE(std::filesystem::exists(temp / temp_folder_name() / std::string(cable_setup_name)));
}

// The setup program this build ships, run for real (without elevation) into a private root.
TEST_F(CableTest, ShippedSetupInstallsAndRemovesTheCable) {
  const std::filesystem::path shipped = std::filesystem::path(QM_BINARY_DIR) / "qm-app" / "vbcable";
  for (const auto& f : cable_files()) {
    std::filesystem::copy_file(shipped / std::string(f.name), vbcable / std::string(f.name));
  }
  context.files = cable_files();
  context.elevator = std::make_shared<DirectStarter>();
  ASSERT_EQ(::setenv("QUELLMARK_CABLE_ROOT", root.c_str(), 1), 0);
  auto r = run_cable_setup(context);
  ::unsetenv("QUELLMARK_CABLE_ROOT");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(logged(Level::Info, "VBCABLE_Setup_x64.exe finished with code 0"));
  EXPECT_TRUE(temp_empty());

  EXPECT_EQ(read_text(root / "etc/pulse/default.pa.d/quellmark-cable.pa"), read_text(shipped / "quellmark-cable.pa"));
  EXPECT_EQ(read_text(root / "etc/pipewire/pipewire-pulse.conf.d/quellmark-cable.conf"),
            read_text(shipped / "quellmark-cable.conf"));
  const auto store = linux_machine_store(root);
  EXPECT_TRUE(cable_registered(*store));
  const auto uninstall = read_hklm_string(*store, cable_uninstall_key, cable_uninstall_value);
  EXPECT_EQ(uninstall, "\"/usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe\" -u -h");

  // Its kept copy removes everything again.
  ASSERT_EQ(::setenv("QUELLMARK_CABLE_ROOT", root.c_str(), 1), 0);
  auto removal = ChildProcess::start(root / "usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe", {"-u", "-h"},
                                     folder.path());
  ::unsetenv("QUELLMARK_CABLE_ROOT");
  ASSERT_TRUE(removal) << removal.error();
  auto code = removal->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_FALSE(cable_registered(*store));
  EXPECT_FALSE(std::filesystem::exists(root / "etc/pulse/default.pa.d/quellmark-cable.pa"));
  EXPECT_FALSE(std::filesystem::exists(root / "etc/pipewire/pipewire-pulse.conf.d/quellmark-cable.conf"));
}

// The shipped snippet, loaded by a private PulseAudio daemon, makes the cable's two devices.
TEST(CableSnippet, PulseAudioMakesTheCable) {
  TestFolder folder;
  const std::filesystem::path snippet = std::filesystem::path(QM_BINARY_DIR) / "qm-app/vbcable/quellmark-cable.pa";
  const auto socket = folder / "native";
  write_text(folder / "server.pa", "load-module module-native-protocol-unix socket=" + socket.string() +
                                       "\n.nofail\n.include " + snippet.string() + "\n");
  auto daemon = ChildProcess::start(
      "/usr/bin/pulseaudio",
      {"-n", "-F", (folder / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--disable-shm=yes", "--log-target=file:" + (folder / "daemon.log").string()},
      folder.path());
  ASSERT_TRUE(daemon) << daemon.error();
  for (int i = 0; i < 400 && !std::filesystem::exists(socket); ++i) {
    auto ended = daemon->wait_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ended && !*ended) << read_text(folder / "daemon.log");
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << read_text(folder / "daemon.log");
  const auto listing = folder / "devices.txt";
  auto pactl = ChildProcess::start("/bin/sh",
                                   {"-c", "PULSE_SERVER=unix:" + socket.string() + " pactl list sinks > '" +
                                              listing.string() + "' && PULSE_SERVER=unix:" + socket.string() +
                                              " pactl list sources >> '" + listing.string() + "'"},
                                   folder.path());
  ASSERT_TRUE(pactl) << pactl.error();
  auto code = pactl->wait_for(std::chrono::seconds(60));
  daemon->kill_and_wait();
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  const auto devices = read_text(listing);
  EXPECT_NE(devices.find("Name: quellmark_cable_input\n"), std::string::npos) << devices;
  EXPECT_NE(devices.find("Description: CABLE Input\n"), std::string::npos) << devices;
  EXPECT_NE(devices.find("Name: quellmark_cable_output\n"), std::string::npos) << devices;
  EXPECT_NE(devices.find("Description: CABLE Output\n"), std::string::npos) << devices;
}

TEST(MachineStore, RecordedValues) {
  TestFolder folder;
  const auto store = linux_machine_store(folder.path());
  EXPECT_FALSE(cable_registered(*store));
  const auto path = machine_value_path(folder.path(), cable_uninstall_key, cable_uninstall_value).value();
  EXPECT_EQ(path, folder.path() / "var/lib/quellmark/machine/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall" /
                      "VB:VBCABLE {87459874-1236-4469}" / "UninstallString");
  std::filesystem::create_directories(path.parent_path());
  write_text(path, "");
  EXPECT_TRUE(cable_registered(*store));
  EXPECT_EQ(read_hklm_string(*store, cable_uninstall_key, cable_uninstall_value), "");
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE\\..\\x", "v"));
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE\\\\x", "v"));
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE", "a/b"));
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE", ".."));
}

}  // namespace
}  // namespace qm_app
