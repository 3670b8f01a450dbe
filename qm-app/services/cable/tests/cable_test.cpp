/*
 * Runs run_cable_setup end to end against scripted setups and scripted pkexec elevators inside a
 * scratch folder, then checks the result, the log lines and what is left on disk. The fixture
 * builds an app folder holding "vbcable", a temporary root and a private machine root, and wires a
 * CableSetupContext with a fixed clock and a machine store under that root, so the prepared
 * folder's name is predictable and registrations are plain files. Each fixture test calls ship or
 * ship_build_files before running, because SetUp never fills context.files. The scripted pkexec
 * records its arguments and environment, can change the prepared folder while the prompt would be
 * open, and then runs the command with the private root set. The last tests load the shipped
 * snippet in a private PulseAudio daemon and check the machine store's path rules.
 */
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

// Views the string's characters as bytes without copying, for sha256_hex and verify_cable_setup;
// the span is only valid while `s` lives.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Members are initialised in declaration order, so `folder` has to stay above the paths that are
// built from it.
class CableTest : public ::testing::Test {
 protected:
  TestFolder folder;
  // Holds the log records for the whole test, so logged can search them; the looping tests clear
  // it before each case.
  qm_core::log::ScopedCapture capture;
  std::filesystem::path app = folder / "app";
  std::filesystem::path vbcable = folder / "app" / "vbcable";
  std::filesystem::path temp = folder / "temp";
  std::filesystem::path root = folder / "root";
  std::vector<std::string> names;   // the known files of the test
  // SHA-256 hex of each shipped text, index-aligned with names; ship always puts the setup at
  // index 0.
  std::vector<std::string> digests;
  // Name/digest pairs given to context.files; ship rebuilds them on every call.
  std::vector<CableFile> files;
  CableSetupContext context;

  void SetUp() override {
    std::filesystem::create_directories(vbcable);
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(root);
    // The file itself is never created; the tests only rely on its parent folder holding
    // "vbcable".
    context.exe = app / "quellmark";
    context.temp_root = temp;
    context.elevator = std::make_shared<DirectStarter>();
    // Registrations become files under `root`, so cable_registered sees what the scripts write
    // there.
    context.store = linux_machine_store(root);
    // A fixed clock makes the prepared folder end in "-1234abcd", which temp_folder_name
    // reproduces.
    context.clock = [] { return std::uint64_t{0x1234abcd}; };
  }

  // A stand-in setup: writes what it was started with, records the registration when asked, ends with `code`.
  std::string stand_in(int code, bool registers, const std::string& extra = "") const {
    // The registration value file under the private root; the script creates it when `registers`
    // is set.
    const auto reg = machine_value_path(root, cable_uninstall_key, cable_uninstall_value).value();
    std::string s = "#!/bin/sh\n";
    s += "d=$(dirname \"$0\")\n";
    // Writes the working folder, the arguments and a listing of the script's own folder into
    // run.txt, one item per line; the tests search that layout.
    s += "{ pwd; echo \"$@\"; ls \"$d\"; } > '" + (folder / "run.txt").string() + "'\n";
    // An empty value file is enough to count as registered, as MachineStore.RecordedValues shows.
    if (registers) s += "mkdir -p '" + reg.parent_path().string() + "' && printf '' > '" + reg.string() + "'\n";
    // `extra` runs before the exit, for example a sleep that keeps the setup open past wait_limit.
    s += extra;
    s += "exit " + std::to_string(code) + "\n";
    return s;
  }

  // Ships `setup` (and more files) in the "vbcable" folder with matching known digests.
  void ship(const std::string& setup, const std::vector<std::pair<std::string, std::string>>& more = {}) {
    // Both lists are reset, so they describe only the files written by this call, with the setup
    // first, in the same order as cable_files().
    names.clear();
    digests.clear();
    names.emplace_back(cable_setup_name);
    digests.push_back(sha256_hex(bytes(setup)));
    // The file is written from the same text that was hashed, so its digest matches unless a test
    // edits the file afterwards.
    write_text(vbcable / std::string(cable_setup_name), setup);
    for (const auto& [name, text] : more) {
      names.push_back(name);
      digests.push_back(sha256_hex(bytes(text)));
      write_text(vbcable / name, text);
    }
    files.clear();
    for (std::size_t i = 0; i < names.size(); ++i) files.push_back({names[i], digests[i]});
    // run_cable_setup copies only the files listed here (OnlyKnownFilesAreCopied).
    context.files = files;
  }

  // A stand-in pkexec: records its arguments and environment, does `tamper` (as the user, while the real one
  // would show its dialog), then runs the command as given in the private root, or ends with `own_code`
  // without running it.
  std::shared_ptr<const Elevator> stand_in_pkexec(const std::string& tamper = "", int own_code = -1) const {
    const auto pkexec = folder / "pkexec";
    // One argument per line in pkexec.txt, so a test can look for a newline-joined run of
    // arguments.
    std::string s = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (folder / "pkexec.txt").string() + "'\n";
    // Records the environment this pkexec actually received, to show which of the caller's
    // variables got through.
    s += "env > '" + (folder / "pkexec-env.txt").string() + "'\n";
    // `tamper` runs as the test user before the command runs, at the point where the real pkexec
    // would be waiting for the password.
    s += tamper + "\n";
    // A non-negative own_code ends the script here, so the command never runs, as with pkexec's
    // own refusals.
    if (own_code >= 0) s += "exit " + std::to_string(own_code) + "\n";
    // The private root is set only on the elevated side, so installs land under `root`; with exec,
    // the command's exit code becomes this script's.
    s += "QUELLMARK_CABLE_ROOT='" + root.string() + "' exec \"$@\"\n";
    write_text(pkexec, s);
    // owner_all gives the execute bit the elevator needs to start the script.
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
    return std::make_shared<PkexecElevator>(pkexec);
  }

  // Ships the files this build ships.
  void ship_build_files() {
    for (const auto& f : cable_files()) {
      // Copies the real files from the build folder, so the digests come from the build's own
      // list.
      std::filesystem::copy_file(shipped / std::string(f.name), vbcable / std::string(f.name));
    }
    context.files = cable_files();
  }

  bool root_empty() const { return std::filesystem::is_empty(root); }

  std::filesystem::path shipped = std::filesystem::path(QM_BINARY_DIR) / "qm-app" / "vbcable";

  // The prepared folder's name: the process id and the clock value in hex; for pid 4242 it ends in
  // "-4242-1234abcd".
  std::string temp_folder_name() const { return "Quellmark-VBCABLE-" + std::to_string(::getpid()) + "-1234abcd"; }
  // Used after runs to show that the prepared folder was removed.
  bool temp_empty() const { return std::filesystem::is_empty(temp); }
  // Matches when a captured record of that level contains `text`, so a test can pass just the
  // start of a line.
  bool logged(Level level, std::string_view text) { return capture.sink().contains(level, text); }
};

TEST_F(CableTest, DigestOfTheShippedSetup) {
  // Reads the setup from the source tree, so the built-in digest is checked against that file.
  const std::string setup = read_text(std::filesystem::path(QM_SOURCE_DIR) / "qm-app/vbcable" / std::string(cable_setup_name));
  ASSERT_FALSE(setup.empty());
  EXPECT_TRUE(verify_cable_setup(bytes(setup)));
  std::string changed = setup;
  // Flipping the lowest bit of the middle byte must make verification fail with
  // cable_changed_text.
  changed[changed.size() / 2] ^= 1;
  auto r = verify_cable_setup(bytes(changed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cable_changed_text);
  // Checks sha256_hex itself against a known digest of "abc".
  EXPECT_EQ(sha256_hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cable_files().front().name, cable_setup_name);
}

// Success depends on both the exit code and the registration: code 0 passes if a registration
// exists, new or old, while a non-zero code passes only if this run made the registration.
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
      // The setup's own 126 and 127 are its exit codes, not an elevation's answer.
      {"setup ends with 126", 126, false, false, "The cable's setup didn't finish (code 126). Try again."},
      {"setup ends with 127", 127, false, false, "The cable's setup didn't finish (code 127). Try again."},
  };
  const auto reg = machine_value_path(root, cable_uninstall_key, cable_uninstall_value).value();
  for (const auto& c : cases) {
    // Each case starts from an empty root, so no registration from the previous case carries over.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (c.registered_before) {
      std::filesystem::create_directories(reg.parent_path());
      // An earlier registration for the re-run cases, with the same command that the shipped setup
      // records.
      write_text(reg, "\"/usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe\" -u -h");
    }
    // Clears the records, so logged only sees this case.
    capture.sink().clear();
    ship(stand_in(c.code, c.registers));
    auto r = run_cable_setup(context);
    // A result is expected exactly when the case has no error text; on a mismatch, the error is
    // printed.
    EXPECT_EQ(r.has_value(), !c.error) << c.what << (r ? "" : ": " + r.error());
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.what;
    }
    // Every case, failing or not, logs the start and the exit code.
    EXPECT_TRUE(logged(Level::Info, "Starting VBCABLE_Setup_x64.exe")) << c.what;
    EXPECT_TRUE(logged(Level::Info, "VBCABLE_Setup_x64.exe finished with code " + std::to_string(c.code)))
        << c.what;
    // No case counts as a start failure: here 126 and 127 come from the setup itself.
    EXPECT_FALSE(logged(Level::Error, "Couldn't start VBCABLE_Setup_x64.exe: ")) << c.what;
    EXPECT_TRUE(temp_empty()) << c.what;
    // The setup ran from a folder of the elevated side's own, with its arguments; that folder is gone.
    const auto run = read_text(folder / "run.txt");
    // The setup ran in a fresh /tmp/quellmark-cable.* folder, not in the prepared folder under
    // `temp`.
    EXPECT_TRUE(run.starts_with("/tmp/quellmark-cable.")) << run;
    EXPECT_NE(run.find("\n-i -h\n"), std::string::npos) << run;
    // The first line of run.txt is that working folder, and it has to be gone after the run.
    EXPECT_FALSE(std::filesystem::exists(run.substr(0, run.find('\n')))) << run;
  }
}

// pkexec runs the fixed shell script with the prepared folder and the known digests, and gets none of the
// caller's environment beyond the display's and the language's.
TEST_F(CableTest, PkexecGetsTheScriptAndNoneOfTheEnvironment) {
  // A private root set by the caller must not reach the elevated side, so the decoy folder never
  // appears.
  testing::ScopedEnv decoy("QUELLMARK_CABLE_ROOT", (folder / "decoy").string());
  testing::ScopedEnv lang("LANG", "C.UTF-8");
  // A caller PATH with a user folder first has to be replaced by the fixed system PATH.
  testing::ScopedEnv path("PATH", (folder / "bin").string() + ":/usr/bin:/bin");
  context.elevator = stand_in_pkexec();
  ship(stand_in(0, true));
  ASSERT_TRUE(run_cable_setup(context));
  const auto args = read_text(folder / "pkexec.txt");
  // The elevated command is an inline shell script run by /bin/sh -c.
  EXPECT_TRUE(args.starts_with("/bin/sh\n-c\n")) << args;
  // After the script's name come the prepared folder, the count 1 for the one shipped file, a
  // name/digest pair per file, and then the setup's arguments.
  EXPECT_NE(args.find("\nquellmark-cable-setup\n" + (temp / temp_folder_name()).string() + "\n1\n" +
                      std::string(cable_setup_name) + "\n" + digests[0] + "\n-i\n-h\n"),
            std::string::npos)
      << args;
  const auto env = read_text(folder / "pkexec-env.txt");
  EXPECT_EQ(env.find("QUELLMARK_CABLE_ROOT"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LANG=C.UTF-8\n"), std::string::npos) << env;
  EXPECT_FALSE(std::filesystem::exists(folder / "decoy"));

  // A null-terminated environ-style array: HOME, LD_PRELOAD and the private root are dropped,
  // DISPLAY is kept, and the fixed PATH comes first.
  const char* own[] = {"HOME=/home/x", "LD_PRELOAD=/tmp/x.so", "DISPLAY=:1", "QUELLMARK_CABLE_ROOT=/x", nullptr};
  EXPECT_EQ(elevated_environment(own), (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=:1"}));
}

// pkexec's own answers (its code without having run anything) against the same codes from the setup.
TEST_F(CableTest, PkexecAnswersAreToldFromTheSetupsCodes) {
  // pkexec's own 126 means the prompt was dismissed and 127 means not authorized, and any other
  // own code fails before the run; the same 126 and 127 from the setup are plain exit codes with a
  // "finished" line.
  struct Case {
    int pkexec_code;  // -1: pkexec runs the setup
    int setup_code;
    std::string error;
    bool finished_line;
  } cases[] = {
      {126, 0, "Your system needs your password to set it up. Try again and enter it.", false},
      {127, 0, "Couldn't start the cable's setup (Not authorized to run it as an administrator (pkexec code 127)).",
       false},
      {1, 0, "Couldn't start the cable's setup (pkexec ended with code 1 before it ran).", false},
      {-1, 126, "The cable's setup didn't finish (code 126). Try again.", true},
      {-1, 127, "The cable's setup didn't finish (code 127). Try again.", true},
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    context.elevator = stand_in_pkexec("", c.pkexec_code);
    ship(stand_in(c.setup_code, false));
    auto r = run_cable_setup(context);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(logged(Level::Info, "VBCABLE_Setup_x64.exe finished with code"), c.finished_line) << c.error;
    // Each refusal by pkexec is logged as a start failure, except a dismissed prompt (126).
    EXPECT_EQ(logged(Level::Error, "Couldn't start VBCABLE_Setup_x64.exe: "), c.pkexec_code >= 0 && c.pkexec_code != 126)
        << c.error;
    EXPECT_TRUE(temp_empty()) << c.error;
  }
  // judge_elevated_run combines the exit code with the text reported by the elevated side:
  // "changed" with 0 gives Changed, and 126 is Ran after "started" but Declined after "not
  // started".
  EXPECT_EQ(judge_elevated_run(0, "changed\n"), ElevatedEnd::Changed);
  EXPECT_EQ(judge_elevated_run(126, "started\n"), ElevatedEnd::Ran);
  EXPECT_EQ(judge_elevated_run(126, "not started\n"), ElevatedEnd::Declined);
}

// While pkexec asks for the password, the user can still change the prepared folder they own. Whatever they
// change, the elevated side refuses before anything runs or is installed.
TEST_F(CableTest, FilesChangedDuringThePromptAreRefused) {
  // An owner-only file that some cases link into the prepared folder; it must never be read or
  // installed.
  const auto secret = folder / "id_ed25519";
  write_text(secret, "SECRET KEY\n");
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto pwned = folder / "pwned";
  // The quoted path of the prepared folder, which each tamper command edits before the elevated
  // side acts.
  const std::string prepared = "'" + (temp / temp_folder_name()).string() + "'";
  const struct {
    const char* what;
    std::string tamper;
  } attacks[] = {
      {"snippet replaced by a link to a secret",
       "rm -f " + prepared + "/quellmark-cable.pa && ln -s '" + secret.string() + "' " + prepared +
           "/quellmark-cable.pa"},
      {"snippet replaced by a hard link to a secret",
       "rm -f " + prepared + "/quellmark-cable.pa && ln '" + secret.string() + "' " + prepared + "/quellmark-cable.pa"},
      {"PipeWire snippet swapped for one that runs a command",
       "rm -f " + prepared + "/quellmark-cable.conf && printf 'context.exec = [ { path = \"/bin/touch\" args = \"" +
           pwned.string() + "\" } ]\\n' > " + prepared + "/quellmark-cable.conf"},
      {"setup script appended to",
       "chmod u+w " + prepared + "/VBCABLE_Setup_x64.exe && echo 'touch \"" + pwned.string() + "\"' >> " + prepared +
           "/VBCABLE_Setup_x64.exe"},
      {"setup replaced by a FIFO",
       "rm -f " + prepared + "/VBCABLE_Setup_x64.exe && mkfifo " + prepared + "/VBCABLE_Setup_x64.exe"},
      {"setup replaced by a FIFO that never ends",
       "rm -f " + prepared + "/VBCABLE_Setup_x64.exe && mkfifo " + prepared + "/VBCABLE_Setup_x64.exe && " +
           "{ timeout 30 sh -c 'yes > \"$1\"' sh " + prepared + "/VBCABLE_Setup_x64.exe & }"},
      {"setup replaced by a link to an endless device",
       "rm -f " + prepared + "/VBCABLE_Setup_x64.exe && ln -s /dev/zero " + prepared + "/VBCABLE_Setup_x64.exe"},
  };
  // Real shipped files, so the elevated side checks real digests and there are real snippets to
  // swap.
  ship_build_files();
  for (const auto& attack : attacks) {
    capture.sink().clear();
    context.elevator = stand_in_pkexec(attack.tamper);
    auto r = run_cable_setup(context);
    ASSERT_FALSE(r) << attack.what;
    EXPECT_EQ(r.error(), cable_changed_text) << attack.what;
    // Nothing reached the private root: no snippet, no copy of the setup, no registration.
    EXPECT_TRUE(root_empty()) << attack.what;
    EXPECT_FALSE(std::filesystem::exists(pwned)) << attack.what;
    // The setup never ran.
    EXPECT_FALSE(logged(Level::Info, "finished with code")) << attack.what;
    EXPECT_TRUE(temp_empty()) << attack.what;
    EXPECT_NE(read_text(folder / "pkexec.txt"), "") << attack.what;  // the tampering did happen
  }
}

// Unlisted files, a subfolder holding a listed name, and a symlink to a listed file are all left
// out of the setup's folder.
TEST_F(CableTest, OnlyKnownFilesAreCopied) {
  ship(stand_in(0, true), {{"quellmark-cable.pa", "snippet"}});
  write_text(vbcable / "unknown.dll", "not known");
  std::filesystem::create_directories(vbcable / "sub");
  write_text(vbcable / "sub" / "quellmark-cable.pa", "inside a subfolder");
  std::filesystem::create_symlink(vbcable / "quellmark-cable.pa", vbcable / "link.pa");
  ASSERT_TRUE(run_cable_setup(context));
  const auto run = read_text(folder / "run.txt");
  // The listing of the setup's folder shows the two listed files, in the order ls prints them.
  EXPECT_NE(run.find("\nVBCABLE_Setup_x64.exe\nquellmark-cable.pa\n"), std::string::npos) << run;
  EXPECT_EQ(run.find("unknown.dll"), std::string::npos) << run;
  EXPECT_EQ(run.find("sub"), std::string::npos) << run;
  EXPECT_EQ(run.find("link.pa"), std::string::npos) << run;
}

// A changed snippet stops the run before anything starts, so run.txt is never written.
TEST_F(CableTest, ChangedFilesStopBeforeAnythingRuns) {
  ship(stand_in(0, true), {{"quellmark-cable.pa", "snippet"}});
  write_text(vbcable / "quellmark-cable.pa", "snippet, changed");
  auto r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cable_changed_text);
  EXPECT_FALSE(std::filesystem::exists(folder / "run.txt"));
  EXPECT_TRUE(temp_empty());

  // ship writes matching files again, and then the setup itself is changed after it was hashed.
  ship(stand_in(0, true));
  std::string setup = read_text(vbcable / std::string(cable_setup_name));
  setup[5] ^= 1;
  write_text(vbcable / std::string(cable_setup_name), setup);
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cable_changed_text);
  EXPECT_TRUE(temp_empty());  // no temporary folder was made
  // The digest check comes before the "Starting" log line.
  EXPECT_FALSE(logged(Level::Info, "Starting"));
}

// A missing setup, a folder in its place, and a missing "vbcable" folder all give the same
// message.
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

  // A bare file name has no parent folder in which to look for "vbcable".
  context.exe = std::filesystem::path("quellmark");
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the app has no folder");

  // A failed lookup of the app's own path is passed through unchanged as the error.
  context.exe = qm_core::fail("No such file or directory (os error 2)");
  r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(temp_empty());
}

// A folder that already has the prepared name makes preparation fail with the OS error, and its
// contents stay untouched.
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

// An elevator program that doesn't exist fails at start; the OS error appears both in the result
// and in the error log.
TEST_F(CableTest, StartFailure) {
  ship(stand_in(0, true));
  context.elevator = std::make_shared<PkexecElevator>(folder / "no-pkexec");
  auto r = run_cable_setup(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't start the cable's setup (No such file or directory (os error 2)).");
  EXPECT_TRUE(logged(Level::Error, "Couldn't start VBCABLE_Setup_x64.exe: No such file or directory (os error 2)"));
  EXPECT_TRUE(temp_empty());
}

// The setup is still running when wait_limit ends: the result says it is open, no exit code is
// logged, and the prepared folder is left in place.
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

// The setup program this build ships, run for real through a stand-in pkexec into a private root.
TEST_F(CableTest, ShippedSetupInstallsAndRemovesTheCable) {
  ship_build_files();
  context.elevator = stand_in_pkexec();
  auto r = run_cable_setup(context);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(logged(Level::Info, "VBCABLE_Setup_x64.exe finished with code 0"));
  EXPECT_TRUE(temp_empty());

  // Both snippets and a copy of the setup are installed under the private root, byte for byte.
  EXPECT_EQ(read_text(root / "etc/pulse/default.pa.d/quellmark-cable.pa"), read_text(shipped / "quellmark-cable.pa"));
  EXPECT_EQ(read_text(root / "etc/pipewire/pipewire-pulse.conf.d/quellmark-cable.conf"),
            read_text(shipped / "quellmark-cable.conf"));
  EXPECT_EQ(read_text(root / "usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe"),
            read_text(shipped / std::string(cable_setup_name)));
  const auto store = linux_machine_store(root);
  EXPECT_TRUE(cable_registered(*store));
  const auto uninstall = read_hklm_string(*store, cable_uninstall_key, cable_uninstall_value);
  // The uninstall command points at the kept copy, with -u -h.
  EXPECT_EQ(uninstall, "\"/usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe\" -u -h");

  // Its kept copy removes everything again.
  testing::ScopedEnv private_root("QUELLMARK_CABLE_ROOT", root.string());
  auto removal = ChildProcess::start(root / "usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe", {"-u", "-h"},
                                     folder.path());
  ASSERT_TRUE(removal) << removal.error();
  auto code = removal->wait_for(std::chrono::seconds(60));
  // wait_for gives a result holding an optional code; an empty code means the process is still
  // running after 60 seconds.
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_FALSE(cable_registered(*store));
  EXPECT_FALSE(std::filesystem::exists(root / "etc/pulse/default.pa.d/quellmark-cable.pa"));
  EXPECT_FALSE(std::filesystem::exists(root / "etc/pipewire/pipewire-pulse.conf.d/quellmark-cable.conf"));
  // Nothing of its own stays: no folder under /var/lib/quellmark or /usr/local/lib/quellmark.
  for (const char* gone : {"var/lib/quellmark", "usr/local/lib/quellmark"})
    EXPECT_FALSE(std::filesystem::exists(root / gone)) << gone;
  // Removal takes only its own folders; the shared parent stays.
  EXPECT_TRUE(std::filesystem::is_directory(root / "usr/local/lib"));
}

// The shipped snippet, loaded by a private PulseAudio daemon, makes the cable's two devices.
TEST(CableSnippet, PulseAudioMakesTheCable) {
  TestFolder folder;
  const std::filesystem::path snippet = std::filesystem::path(QM_BINARY_DIR) / "qm-app/vbcable/quellmark-cable.pa";
  const auto socket = folder / "native";
  // A minimal server script: a unix socket in the test folder, then the snippet; .nofail stops a
  // failing included line from aborting the daemon.
  write_text(folder / "server.pa", "load-module module-native-protocol-unix socket=" + socket.string() +
                                       "\n.nofail\n.include " + snippet.string() + "\n");
  // -n skips the default script, so only server.pa loads; the daemon never exits when idle, keeps
  // no pid file and no shared memory, and logs to a file for failure messages.
  auto daemon = ChildProcess::start(
      "/usr/bin/pulseaudio",
      {"-n", "-F", (folder / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--disable-shm=yes", "--log-target=file:" + (folder / "daemon.log").string()},
      folder.path());
  ASSERT_TRUE(daemon) << daemon.error();
  // Waits up to 400 × 50 ms = 20 s for the socket, and fails at once if the daemon exits first.
  for (int i = 0; i < 400 && !std::filesystem::exists(socket); ++i) {
    auto ended = daemon->wait_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ended && !*ended) << read_text(folder / "daemon.log");
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << read_text(folder / "daemon.log");
  const auto listing = folder / "devices.txt";
  // Lists the sinks and then the sources into one file, through the private socket.
  auto pactl = ChildProcess::start("/bin/sh",
                                   {"-c", "PULSE_SERVER=unix:" + socket.string() + " pactl list sinks > '" +
                                              listing.string() + "' && PULSE_SERVER=unix:" + socket.string() +
                                              " pactl list sources >> '" + listing.string() + "'"},
                                   folder.path());
  ASSERT_TRUE(pactl) << pactl.error();
  auto code = pactl->wait_for(std::chrono::seconds(60));
  // The daemon is stopped before any assertion below can return early.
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
  // Each backslash-separated key part becomes a folder under var/lib/quellmark/machine, and the
  // value name becomes a file.
  EXPECT_EQ(path, folder.path() / "var/lib/quellmark/machine/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall" /
                      "VB:VBCABLE {87459874-1236-4469}" / "UninstallString");
  std::filesystem::create_directories(path.parent_path());
  write_text(path, "");
  EXPECT_TRUE(cable_registered(*store));
  EXPECT_EQ(read_hklm_string(*store, cable_uninstall_key, cable_uninstall_value), "");
  // Key parts of "..", empty key parts, and value names with slashes or ".." are refused.
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE\\..\\x", "v"));
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE\\\\x", "v"));
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE", "a/b"));
  EXPECT_FALSE(machine_value_path(folder.path(), "SOFTWARE", ".."));
}

}  // namespace
}  // namespace qm_app
