/*
 * Tests the update service from version parsing to starting the installer. Pure functions are
 * checked from tables: release version order, manifest reading and trusted-comment reading. The
 * UpdatesTest fixture publishes a signed manifest and package on a local https server and points
 * UpdaterConfig at it. Its hooks record "before exit", "after failed start" and "exit N" instead
 * of leaving the process. Each test then drives check_and_store_update and install_update and
 * checks the captured log lines, the recorded events, UpdateState and the temporary folder.
 */
#include "qm-app/services/updates/updates.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qm-app/services/updates/install_prefix.hpp"
#include "qm-app/services/updates/release_signature.hpp"
#include "qm-app/services/updates/release_version.hpp"
#include "qm-app/services/updates/update_settings.hpp"
#include "qm-app/services/updates/tests/minisign_signer.hpp"
#include "qm-app/tests/http_test_server.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

using qm_core::log::Level;
using testing::HttpTestServer;
using testing::MinisignSigner;
using testing::TestFolder;

// Each row compares a with b, and the expected sign follows from the rows. Numeric parts compare
// as numbers (2.10.0 beats 2.9.9), and a leading v is accepted. A pre-release ranks below its
// release. Numeric pre-release parts compare as numbers and rank below words, and a shorter
// pre-release list ranks below a longer one that starts the same. Build metadata after + is
// ignored.
TEST(ReleaseVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    // Expected sign only: -1 when a ranks lower, 0 when equal, 1 when higher.
    int order;
  } cases[] = {
      {"2.5.0", "2.5.0", 0},        {"2.5.1", "2.5.0", 1},          {"2.10.0", "2.9.9", 1},
      {"3.0.0", "2.99.99", 1},      {"v2.6.0", "2.5.0", 1},         {"2.5.0-beta", "2.5.0", -1},
      {"2.5.0-beta.2", "2.5.0-beta.10", -1}, {"2.5.0-alpha", "2.5.0-beta", -1}, {"2.5.0-1", "2.5.0-alpha", -1},
      {"2.5.0-beta", "2.5.0-beta.1", -1},    {"2.5.0+build.7", "2.5.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_release_version(c.a), b = parse_release_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare_release_versions(*a, *b);
    // compare_release_versions may return any magnitude, so the result is reduced to -1, 0 or 1
    // before it is compared.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // Each of these is refused: no patch part, a fourth part, a leading zero, a letter where a
  // number goes, an empty or ill-charactered pre-release, an empty build tag, and a numeric
  // pre-release part with a leading zero.
  for (const char* bad : {"", "2.5", "2.5.0.1", "02.5.0", "2.5.x", "2.5.0-", "2.5.0-be$ta", "2.5.0+", "2.5.0-01"}) {
    EXPECT_FALSE(parse_release_version(bad)) << bad;
  }
}

TEST(ReleaseManifest, Reading) {
  // Both platforms are listed, so the linux-x86_64 entry must be picked out of the table rather
  // than taken from the top level.
  const std::string platforms =
      R"("platforms":{"windows-x86_64":{"url":"https://x/w","signature":"W"},"linux-x86_64":{"url":"https://x/l","signature":"L"}})";
  struct Case {
    std::string text;
    std::optional<std::string> url;  // the offered package, or none
    std::string error;               // start of the error text, when failing
  } cases[] = {
      {R"({"version":"2.6.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",)" + platforms + "}", "https://x/l", ""},
      {R"({"version":"2.5.0",)" + platforms + "}", std::nullopt, ""},
      {R"({"version":"2.4.9",)" + platforms + "}", std::nullopt, ""},
      {R"({"version":"2.6.0","url":"https://x/top","signature":"T"})", "https://x/top", ""},
      {R"({"version":"2.6.0","platforms":{},"url":"https://x/top","signature":"T"})", "https://x/top", ""},
      {R"({"version":"2.6.0","platforms":{"linux-x86_64":{"url":"https://x/l"}}})", std::nullopt,
       "the release information has no signature for linux-x86_64"},
      {R"({"version":"2.6.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", std::nullopt,
       "the release information has no download for linux-x86_64"},
      {R"({"platforms":{}})", std::nullopt, "the release information has no version"},
      {R"({"version":"two"})", std::nullopt, "the release version two is not a valid version"},
      {R"([1,2])", std::nullopt, "the release information is not a JSON object"},
      {R"({"version":)", std::nullopt, "the release information is not valid JSON"},
  };
  for (const auto& c : cases) {
    // Every row is read as if the running version were 2.5.0 on linux-x86_64, so 2.6.0 is newer
    // and 2.5.0 and 2.4.9 are not.
    auto r = read_release_manifest(c.text, "linux-x86_64", "2.5.0");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, because the JSON parser's own detail is appended after the
      // fixed text.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    // The Result succeeded; its optional holds a PendingUpdate only when the manifest offers a
    // newer release.
    ASSERT_EQ(r->has_value(), c.url.has_value()) << c.text;
    if (c.url) {
      EXPECT_EQ((*r)->url, *c.url);
    }
  }
}

// An update server with a signing key, a stand-in installer and the program's hooks recorded.
class UpdatesTest : public ::testing::Test {
 protected:
  TestFolder folder;
  // Served over https with its own certificate authority, whose file SetUp gives to the updater.
  // Files written under root() are served at /file/<name>.
  HttpTestServer server{folder.path() / "server", HttpTestServer::Scheme::Https};
  // Holds the key pair whose public half SetUp puts in the config; other tests build a second
  // MinisignSigner to get signatures from a foreign key.
  MinisignSigner signer;
  UpdateState state;
  // Collects every log line written during the test, so tests can assert on the exact messages and
  // their order.
  qm_core::log::ScopedCapture capture;
  // Filled by the hooks in call order; tests compare it to show whether the program would have
  // closed, resumed or done neither.
  std::vector<std::string> events;
  UpdaterHooks hooks;
  UpdaterConfig config;
  // Placed under prefix/lib/quellmark, so the install prefix check accepts it. The installer is
  // told to reopen this path.
  std::filesystem::path program = folder / "prefix" / "lib" / "quellmark" / "quellmark";

  // Every test starts from a config that passes Updater::build: an https endpoint, the signer's
  // public key, a valid running version, and a temporary root that exists.
  void SetUp() override {
    std::filesystem::create_directories(folder / "temp");
    config.endpoint = server.url("/file/latest.json");
    config.public_key = signer.public_key_setting();
    config.current_version = "2.5.0";
    config.ca_file = server.ca_file();
    config.temp_root = folder / "temp";
    config.reopen_program = program;
    std::filesystem::create_directories(program.parent_path());
    hooks.before_exit = [this] { events.push_back("before exit"); };
    hooks.after_failed_start = [this] { events.push_back("after failed start"); };
    // Records the exit code instead of ending the process, so the test keeps running after a
    // successful install.
    hooks.exit_process = [this](int code) { events.push_back("exit " + std::to_string(code)); };
  }

  // The stand-in installer: writes its arguments, one a line, beside the test's files.
  std::string installer() const {
    const auto out = (folder / "installer-args").string();
    // Writes to a .tmp file and renames it, so the polling loops only ever see the file complete,
    // never half written.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n";
  }

  // Publishes `package` under /file/package with a manifest of `version` pointing at `url` (default: it).
  void publish(const std::string& version, const std::string& package, std::optional<std::string> url = {},
               std::optional<std::string> signature = {}) {
    // The package and its manifest are rewritten on each call, so a later publish replaces what
    // the server offers.
    testing::write_text(server.root() / "package", package);
    // By default the package is signed for the given version and this platform, which is the form
    // verify accepts.
    const std::string sig = signature.value_or(signer.sign_release(package, version));
    testing::write_text(server.root() / "latest.json",
                        R"({"version":")" + version + R"(","notes":"","pub_date":"2026-12-01T00:00:00Z",)"
                        R"("platforms":{"linux-x86_64":{"url":")" + url.value_or(server.url("/file/package")) +
                            R"(","signature":")" + sig + R"("}}})");
  }

  // True when any captured line at this level contains the text, so the expected strings may be
  // prefixes of longer messages.
  bool logged(Level level, std::string_view text) { return capture.sink().contains(level, text); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : capture.sink().lines()) out.push_back(l.message);
    return out;
  }
  // Sets up an offered update directly, skipping the check. The empty header list means the
  // download sends only the updater's own headers.
  void set_pending(std::string version, std::string url, std::string signature = "") {
    state.update.version = version;
    state.pending_update = std::make_shared<PendingUpdate>(PendingUpdate{version, url, signature, {}});
  }
};

TEST_F(UpdatesTest, CheckFindsNewerReleaseAndClearsOnEqualOrOlder) {
  publish("2.6.0", "pkg");
  // A successful check replaces an earlier error with none, as the expected UpdateStatus shows.
  state.update.error = "old failure";
  check_and_store_update(state, config);
  EXPECT_TRUE(logged(Level::Info, "Update available: 2.6.0"));
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::nullopt}));
  ASSERT_TRUE(state.pending_update);
  EXPECT_EQ(state.pending_update->url, server.url("/file/package"));

  // Equal and older releases both clear the version and the pending update left by the 2.6.0
  // check.
  for (const char* version : {"2.5.0", "2.4.0"}) {
    publish(version, "pkg");
    check_and_store_update(state, config);
    EXPECT_EQ(state.update, (UpdateStatus{}));
    EXPECT_FALSE(state.pending_update);
  }
  EXPECT_TRUE(logged(Level::Info, "No update available"));
}

// A 204 answer counts as "no update", not as a failure, so an earlier pending update is dropped.
TEST_F(UpdatesTest, NoContentMeansNoUpdate) {
  set_pending("2.6.0", "https://x/p");
  config.endpoint = server.url("/status/204");
  check_and_store_update(state, config);
  EXPECT_TRUE(logged(Level::Info, "No update available"));
  EXPECT_EQ(state.update, (UpdateStatus{}));
  EXPECT_FALSE(state.pending_update);
}

// Every failure is logged as a warning and leaves the earlier version, error and pending update
// exactly as they were.
TEST_F(UpdatesTest, FailedChecksChangeNothing) {
  publish("2.6.0", "pkg");
  testing::write_text(server.root() / "bad.json", "{\"version\":");
  testing::write_text(server.root() / "unsigned.json",
                      R"({"version":"2.7.0","platforms":{"linux-x86_64":{"url":"https://x/p"}}})");
  struct Case {
    std::string endpoint;
    std::string logged;
  } cases[] = {
      {server.url("/status/404"), "Update check failed: the update server answered with status: 404 Not Found"},
      {server.url("/status/500"),
       "Update check failed: the update server answered with status: 500 Internal Server Error"},
      {server.url("/file/bad.json"), "Update check failed: the release information is not valid JSON"},
      {server.url("/file/unsigned.json"),
       "Update check failed: the release information has no signature for linux-x86_64"},
      {server.url("/endless"), "Update check failed: the response is larger than 1048576 bytes"},
      {server.url("/stall"), "Update check failed: Operation too slow"},
      // Fast enough for the low-speed abort, too slow for the whole check's deadline.
      {server.url("/trickle"), "Update check failed: Operation timed out after "},
      {"https://127.0.0.1:1/latest.json", "Update check failed: "},
  };
  // With these limits a stalled answer is cut after one second below 1000 bytes per second, and a
  // slow but steady one after three seconds in all. The manifest size cap is not set here, so the
  // 1048576 in the expected text is the config's own limit.
  config.low_speed_seconds = 1;
  config.low_speed_bytes = 1000;
  config.check_timeout_ms = 3000;
  for (const auto& c : cases) {
    // Reset on each pass, so each case shows from the same starting state that the failure changed
    // nothing.
    set_pending("2.6.0", "https://x/p");
    state.update.error = "earlier";
    config.endpoint = c.endpoint;
    capture.sink().clear();
    check_and_store_update(state, config);
    EXPECT_TRUE(logged(Level::Warn, c.logged)) << c.endpoint << ": " << ::testing::PrintToString(messages());
    EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, "earlier"})) << c.endpoint;
    ASSERT_TRUE(state.pending_update);
    EXPECT_EQ(state.pending_update->url, "https://x/p");
  }
}

// Updater::build refuses the configuration, so nothing is fetched and the failure is logged as
// "not started".
TEST_F(UpdatesTest, CheckNotStartedWithBadConfiguration) {
  config.endpoint = "http://127.0.0.1/latest.json";
  check_and_store_update(state, config);
  EXPECT_TRUE(logged(Level::Warn, "Update check not started: the update endpoint http://127.0.0.1/latest.json "
                                  "does not use the `https` protocol"));
  config.endpoint = server.url("/file/latest.json");
  config.public_key = "not a key";
  capture.sink().clear();
  check_and_store_update(state, config);
  EXPECT_TRUE(logged(Level::Warn, "Update check not started: the update public key can't be read"));
  // Neither refused build touched the status, which stays at its defaults.
  EXPECT_EQ(state.update, (UpdateStatus{}));
}

// A build without an update server fetches nothing and says so once, not at every hourly check.
TEST_F(UpdatesTest, NoUpdateServerMeansNoCheck) {
  // A newer release is published, so the absence of an update below can only come from the missing
  // server settings.
  publish("2.6.0", installer());
  config.endpoint.clear();
  config.public_key.clear();
  EXPECT_FALSE(update_server_configured(config));
  check_and_store_update(state, config);
  check_and_store_update(state, config);
  EXPECT_EQ(state.update, (UpdateStatus{}));
  EXPECT_FALSE(state.pending_update);
  auto lines = messages();
  // Two checks log a single line: the missing server is reported once, not at every check.
  EXPECT_EQ(lines, (std::vector<std::string>{"Update check not started: this build has no update server"}));

}

TEST_F(UpdatesTest, CheckWhileInstallingIsDiscarded) {
  publish("2.7.0", "pkg");
  set_pending("2.6.0", "https://x/p");
  // An install is under way, so the newer 2.7.0 is logged but the stored version and pending
  // update stay at 2.6.0.
  state.update.installing = true;
  check_and_store_update(state, config);
  EXPECT_TRUE(logged(Level::Info, "Update available: 2.7.0"));
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", true, std::nullopt}));
  EXPECT_EQ(state.pending_update->version, "2.6.0");
}

TEST_F(UpdatesTest, InstallWithNothingPending) {
  auto r = install_update(state, config, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), update_failed_text);
  // Nothing pending fails at once with the generic text and logs nothing.
  EXPECT_TRUE(capture.sink().lines().empty());
  EXPECT_EQ(state.update, (UpdateStatus{}));
}

TEST_F(UpdatesTest, SuccessfulInstallStartsTheInstaller) {
  publish("2.6.0", installer());
  check_and_store_update(state, config);
  auto r = install_update(state, config, hooks);
  ASSERT_TRUE(r) << r.error();
  // A started installer yields the result text "null" and the hooks run in order, before exit and
  // then exit 0.
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "exit 0"}));
  EXPECT_TRUE(logged(Level::Info, "Installing update 2.6.0"));
  EXPECT_TRUE(logged(Level::Info, "Update downloaded"));
  // The installer runs detached from the test, so its output file is awaited for up to 600 rounds
  // of 50 ms, 30 seconds in all.
  for (int i = 0; i < 600 && !std::filesystem::exists(folder / "installer-args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The installer gets --passive, then --reopen and the program path, one argument a line.
  EXPECT_EQ(testing::read_text(folder / "installer-args"), "--passive\n--reopen\n" + program.string() + "\n");
  // The package sits alone in a private folder.
  int folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "temp")) {
    ++folders;
    EXPECT_TRUE(entry.path().filename().string().starts_with("Quellmark-update-"));
    // Only the owner bits may be set: the folder is created with owner-only rights and nothing
    // else.
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // Exactly one Quellmark-update- folder is left, holding the package the installer runs from.
  EXPECT_EQ(folders, 1);
}

TEST_F(UpdatesTest, SecondInstallDuringOneDownloadsNothing) {
  publish("2.6.0", installer());
  check_and_store_update(state, config);
  CommandResult second;
  // The hook calls install_update again while the first install is between download and installer
  // start.
  hooks.before_exit = [&] {
    events.push_back("before exit");
    // Inside the running install, the second call must succeed without downloading again or
    // running the hooks a second time.
    second = install_update(state, config, hooks);
  };
  ASSERT_TRUE(install_update(state, config, hooks));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "null");
  auto lines = messages();
  // Each message appears once, so the second call neither logged its own install nor downloaded
  // again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Installing update 2.6.0"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update downloaded"), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "exit 0"}));
}

TEST_F(UpdatesTest, FailedInstallerStartResumesAndSetsTheError) {
  publish("2.6.0", installer());
  // A shell path that does not exist makes the installer start fail after before_exit has already
  // run.
  config.shell = folder / "no-shell";
  check_and_store_update(state, config);
  auto r = install_update(state, config, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), update_failed_text);
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "after failed start"}));
  EXPECT_TRUE(logged(Level::Error, "Update failed: the installer could not be started: "));
  // The program resumes: after_failed_start runs, the error is shown, the pending update is kept
  // for a retry, and the downloaded folder is removed.
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::string(update_failed_text)}));
  EXPECT_TRUE(state.pending_update);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "temp"));
}

TEST_F(UpdatesTest, FailedDownloadsAndSignatures) {
  testing::write_text(server.root() / "package", installer());
  const std::string good_sig = signer.sign_release(installer(), "2.6.0");
  // A fresh MinisignSigner has a different key, so its signature is well formed but does not
  // verify against the configured public key.
  const std::string other_sig = MinisignSigner().sign_release(installer(), "2.6.0");
  struct Case {
    std::string url;
    std::string signature;
    bool downloaded;
    std::string failure;
  } cases[] = {
      {server.url("/status/404"), good_sig, false, "Update failed: Download request failed with status: 404 Not Found"},
      {server.url("/file/package"), other_sig, true, "Update failed: the update's signature does not verify: "},
      {server.url("/file/package"), "%%%", true, "Update failed: the update's signature is not valid base64"},
      {server.url("/stall"), good_sig, false, "Update failed: Operation too slow"},
      {server.url("/huge"), good_sig, false, "Update failed: the response is larger than 1000000 bytes"},
      {server.url("/endless"), good_sig, false, "Update failed: the response is larger than 1000000 bytes"},
      {server.url("/trickle"), good_sig, false, "Update failed: Operation timed out after "},
  };
  // The limits are made small so the stall, size and slow-transfer cases each fail within seconds.
  // /huge and /endless both stop at 1000000 bytes.
  config.low_speed_seconds = 1;
  config.low_speed_bytes = 1000;
  config.max_package_bytes = 1000000;
  config.download_timeout_ms = 3000;
  for (const auto& c : cases) {
    set_pending("2.6.0", c.url, c.signature);
    capture.sink().clear();
    auto r = install_update(state, config, hooks);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), update_failed_text);
    EXPECT_TRUE(logged(Level::Error, c.failure)) << ::testing::PrintToString(messages());
    auto lines = messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Installing update 2.6.0");
    // "Update downloaded" appears only when the transfer finished and the failure came at
    // signature checking.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update downloaded"), c.downloaded ? 1 : 0) << c.url;
    if (c.downloaded) {
      EXPECT_EQ(lines.at(1), "Update downloaded");
    }
    EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::string(update_failed_text)}));
    EXPECT_TRUE(state.pending_update);
    // The private folder is removed on every failure, whether the transfer failed or the signature
    // did.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "temp")) << c.url;  // no package is left behind
  }
  // No case reached installation, so no hook ran.
  EXPECT_TRUE(events.empty());

  // The next successful check clears the error.
  publish("2.6.0", installer());
  // A check that finds the same release again clears the error left by the failed installs.
  check_and_store_update(state, config);
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::nullopt}));
}

// The manifest is not signed; a package signed with the key is installed only as the release and platform its
// signature names, and only when that release is newer than the running one.
TEST_F(UpdatesTest, SignatureBindsTheVersionAndPlatform) {
  testing::write_text(server.root() / "package", installer());
  const auto url = server.url("/file/package");
  struct Case {
    const char* what;
    std::string offered;  // the manifest's version
    std::string signature;
    std::string failure;  // empty: installed
  } cases[] = {
      {"the offered release", "2.6.0", signer.sign_release(installer(), "2.6.0"), ""},
      {"the offered release, signed with the legacy algorithm", "2.6.0",
       encode_base64(MinisignSigner::bytes(signer.sign(installer(), false, release_trusted_comment("2.6.0")))), ""},
      {"another package, signed with the legacy algorithm", "2.6.0",
       encode_base64(MinisignSigner::bytes(signer.sign(installer() + "#", false, release_trusted_comment("2.6.0")))),
       "Update failed: the update's signature does not verify: the signature does not match the file"},
      {"an older release offered as newer", "2.6.0", signer.sign_release(installer(), "2.4.0"),
       "Update failed: the update is signed as version 2.4.0, not as the offered 2.6.0"},
      {"the running release offered again", "2.5.0", signer.sign_release(installer(), "2.5.0"),
       "Update failed: the update's signed version 2.5.0 is not newer than the running 2.5.0"},
      {"an older release offered as itself", "2.4.0", signer.sign_release(installer(), "2.4.0"),
       "Update failed: the update's signed version 2.4.0 is not newer than the running 2.5.0"},
      {"another platform's package", "2.6.0", signer.sign_release(installer(), "2.6.0", "windows-x86_64"),
       "Update failed: the update is signed for the platform windows-x86_64, not for linux-x86_64"},
      {"the fields in another order", "2.6.0",
       encode_base64(MinisignSigner::bytes(signer.sign(installer(), true, "platform:linux-x86_64 version:2.6.0"))),
       "Update failed: the update's signature names \"platform:linux-x86_64 version:2.6.0\", not "
       "\"version:2.6.0 platform:linux-x86_64\""},
      {"a field more", "2.6.0",
       encode_base64(MinisignSigner::bytes(
           signer.sign(installer(), true, "version:2.6.0 platform:linux-x86_64 channel:beta"))),
       "Update failed: the update's signature names \"version:2.6.0 platform:linux-x86_64 channel:beta\""},
      {"a tab between the fields", "2.6.0",
       encode_base64(MinisignSigner::bytes(signer.sign(installer(), true, "version:2.6.0\tplatform:linux-x86_64"))),
       "Update failed: the update's signature names \"version:2.6.0\tplatform:linux-x86_64\""},
      {"a version with a v before it", "2.6.0", signer.sign_release(installer(), "v2.6.0"),
       "Update failed: the update is signed as version v2.6.0, not as the offered 2.6.0"},
      {"a signature that names no release", "2.6.0",
       encode_base64(MinisignSigner::bytes(signer.sign(installer(), true, "timestamp:1700000000\tfile:package"))),
       "Update failed: the update's signature is not for a release: the signature names no version"},
  };
  // Each row offers a package under a version and signature; a row with an empty failure text must
  // install.
  for (const auto& c : cases) {
    set_pending(c.offered, url, c.signature);
    // Cleared on each pass, so that a row after a successful install is not treated as an install
    // already under way.
    state.update.installing = false;
    capture.sink().clear();
    events.clear();
    auto r = install_update(state, config, hooks);
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << ::testing::PrintToString(messages());
      EXPECT_EQ(events, (std::vector<std::string>{"before exit", "exit 0"})) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), update_failed_text);
    EXPECT_TRUE(logged(Level::Error, c.failure)) << c.what << ": " << ::testing::PrintToString(messages());
    EXPECT_TRUE(events.empty()) << c.what;
  }
  // Without a platform argument the comment names linux-x86_64, the platform these tests run as.
  EXPECT_EQ(release_trusted_comment("2.6.0"), "version:2.6.0 platform:linux-x86_64");
  // The reader tolerates leading tabs, doubled spaces and extra fields. verify still demands the
  // exact form, which is why the tab and extra-field rows fail with "names".
  auto read = read_release_trusted_comment("\tversion:2.6.0  platform:linux-x86_64 timestamp:1");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, "2.6.0");
  EXPECT_EQ(read->platform, "linux-x86_64");
  // A repeated version field or an empty version is refused.
  EXPECT_FALSE(read_release_trusted_comment("version:2.6.0 version:2.7.0 platform:linux-x86_64"));
  EXPECT_FALSE(read_release_trusted_comment("version: platform:linux-x86_64"));
}

// Package addresses other than https are never fetched, nor is a redirect from https to http.
TEST_F(UpdatesTest, PackageAddressesOtherThanHttpsAreRefused) {
  // A plain http server holds the same package, so a refused fetch cannot be put down to a missing
  // file.
  HttpTestServer plain(folder / "plain", HttpTestServer::Scheme::Http);
  testing::write_text(plain.root() / "package", installer());
  const auto refused = [](const std::string& url) {
    return "Update failed: the update download URL " + url + " does not use the `https` protocol";
  };
  const std::string file_url = "file://" + (plain.root() / "package").string();
  const struct {
    std::string url;
    std::string failure;
  } cases[] = {
      {file_url, refused(file_url)},
      {"ftp://127.0.0.1/package", refused("ftp://127.0.0.1/package")},
      {"FILE:///etc/passwd", refused("FILE:///etc/passwd")},
      {server.url("/redirect?to=" + plain.url("/file/package")), "Update failed: "},
  };
  // Every address is refused before anything is fetched: no "Update downloaded" line and no hook
  // call. The uppercase scheme shows the check ignores letter case. Only the start of the
  // redirect's message is checked.
  for (const auto& c : cases) {
    set_pending("2.6.0", c.url, signer.sign_release(installer(), "2.6.0"));
    capture.sink().clear();
    auto r = install_update(state, config, hooks);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(logged(Level::Error, c.failure)) << ::testing::PrintToString(messages());
    EXPECT_FALSE(logged(Level::Info, "Update downloaded")) << c.url;
    EXPECT_TRUE(events.empty()) << c.url;
  }
}

TEST_F(UpdatesTest, DownloadHeaders) {
  // The updater is built directly, so download can be called without a check or a signature.
  auto updater = Updater::build(config, hooks);
  ASSERT_TRUE(updater) << updater.error();
  struct Case {
    std::vector<HttpHeader> headers;
    std::vector<std::string> sent;
  } cases[] = {
      {{}, {"Accept: application/octet-stream\n", "User-Agent: quellmark-updater/1.0\n"}},
      {{{"user-agent", "other/2"}, {"Accept", "*/*"}, {"X-Extra", "1"}},
       {"Accept: */*\n", "User-Agent: quellmark-updater/1.0\n", "X-Extra: 1\n"}},
  };
  for (const auto& c : cases) {
    // The /headers page answers with the request's headers, so the saved package shows what was
    // sent.
    auto package = updater->download(PendingUpdate{"2.6.0", server.url("/headers"), "", c.headers});
    ASSERT_TRUE(package) << package.error();
    const std::string text = testing::read_text(package->file);
    // size counts the bytes passed to the file, so it matches what is read back.
    EXPECT_EQ(package->size, text.size());
    EXPECT_EQ(std::filesystem::status(package->file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    for (const auto& line : c.sent) EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    // The caller's user-agent is dropped whatever its letter case; the updater's own User-Agent
    // replaces it.
    EXPECT_EQ(text.find("other/2"), std::string::npos) << text;
    // When the caller gives Accept, the default is not added as well, so each header appears once.
    EXPECT_EQ(text.find("Accept:"), text.rfind("Accept:")) << text;  // one Accept header
    EXPECT_EQ(text.find("User-Agent:"), text.rfind("User-Agent:")) << text;
  }
}

// The manifest is not signed, so a plain address would let anyone on the way hold the download for ever or
// feed it: only https is fetched.
TEST_F(UpdatesTest, PlainHttpPackageIsRefused) {
  // The package is real and correctly signed, so only the address scheme can cause the refusal.
  HttpTestServer plain(folder / "plain", HttpTestServer::Scheme::Http);
  testing::write_text(plain.root() / "package", installer());
  set_pending("2.6.0", plain.url("/file/package"), signer.sign_release(installer(), "2.6.0"));
  auto r = install_update(state, config, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), update_failed_text);
  EXPECT_TRUE(logged(Level::Error, "Update failed: the update download URL " + plain.url("/file/package") +
                                       " does not use the `https` protocol"))
      << ::testing::PrintToString(messages());
  EXPECT_FALSE(logged(Level::Info, "Update downloaded"));
  EXPECT_TRUE(events.empty());
  // The scheme is refused before the private folder is made, so the temporary folder stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(folder / "temp"));
}

// Where the temporary folder is mounted without execution rights, the installer still starts.
TEST_F(UpdatesTest, InstallerStartsFromANoexecTemporaryFolder) {
  // Mounting needs root, so the test is skipped otherwise; it is also skipped where tmpfs cannot
  // be mounted.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a folder needs root";
  const auto mounted = folder / "noexec";
  std::filesystem::create_directories(mounted);
  // MS_NOEXEC forbids running files from this mount, the condition the shell start has to get
  // round.
  if (::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=8m") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  // Detaches the mount when the test body ends, including when an assertion returns early.
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  config.temp_root = mounted;
  publish("2.6.0", installer());
  check_and_store_update(state, config);
  auto r = install_update(state, config, hooks);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "exit 0"}));
  for (int i = 0; i < 600 && !std::filesystem::exists(folder / "installer-args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testing::read_text(folder / "installer-args"), "--passive\n--reopen\n" + program.string() + "\n");
}

// A copy this user cannot replace is found before anything is fetched and before the program closes; the page
// says why.
TEST_F(UpdatesTest, AFolderTheUserCannotChangeStopsTheUpdateBeforeTheClose) {
  publish("2.6.0", installer());
  check_and_store_update(state, config);
  // The status shows the generic failure text followed by the explanation that the folder can't be
  // changed.
  const std::string shown = std::string(update_failed_text) + " " + std::string(update_folder_locked_text);
  const struct {
    std::filesystem::path program;
    std::string failure;
  } cases[] = {
      {folder / "elsewhere" / "quellmark",
       "Update failed: " + (folder / "elsewhere" / "quellmark").string() +
           " is not in an installation's lib/quellmark folder"},
      {folder / "gone" / "lib" / "quellmark" / "quellmark",
       "Update failed: the folder " + (folder / "gone" / "lib" / "quellmark").string() +
           " cannot be changed: No such file or directory"},
  };
  // Each program path fails the prefix check before any download and before before_exit, so no
  // hook runs.
  for (const auto& c : cases) {
    config.reopen_program = c.program;
    capture.sink().clear();
    auto r = install_update(state, config, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), update_failed_text);
    EXPECT_TRUE(logged(Level::Error, c.failure)) << ::testing::PrintToString(messages());
    EXPECT_FALSE(logged(Level::Info, "Update downloaded"));
    // The pending 2.6.0 stays offered, and the folder explanation is added to the shown error.
    EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, shown}));
    EXPECT_TRUE(events.empty());
  }
}

// The same for folders closed to the user: checked in a child that runs as another user, since root may
// change any folder.
TEST(InstallPrefix, FoldersClosedToTheUser) {
  TestFolder folder;
  const auto prefix = folder / "prefix";
  const auto program = prefix / "lib" / "quellmark" / "quellmark";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share" / "applications");
  // The test folder is opened to all, so the other user in the child can reach the prefix below
  // it.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  // As the current user, with every folder writable, the prefix passes.
  EXPECT_TRUE(check_install_prefix(program));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  using std::filesystem::perms;
  const auto open_to_all = perms::owner_all | perms::group_all | perms::others_all;
  // Owner keeps full rights, while group and others may read and enter but not write.
  const auto closed =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  // These five folders are checked one at a time, and each alone must make the check fail when
  // closed.
  const std::filesystem::path folders[] = {program.parent_path(), prefix / "lib", prefix, prefix / "bin",
                                           prefix / "share" / "applications"};
  for (const auto& f : folders) std::filesystem::permissions(f, open_to_all);
  // Runs check_install_prefix in a forked child as group and user 65534 and returns its error
  // text, "ok", or a text saying the switch failed. The result comes back through a pipe.
  auto as_nobody = [&]() -> std::string {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      std::string out = "ok";
      // The group is changed first, because once the user id is no longer root, setgid would be
      // refused.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        out = "cannot change user";
      } else if (auto ok = check_install_prefix(program); !ok) {
        out = ok.error();
      }
      (void)!::write(pipe_fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[512];
    // Reads until the child's exit closes the write end. The child leaves through _exit, so the
    // test framework's exit handlers do not run in the fork.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
  };
  EXPECT_EQ(as_nobody(), "ok");
  for (const auto& f : folders) {
    std::filesystem::permissions(f, closed);
    // The message names the closed folder and the OS error, here EACCES.
    EXPECT_EQ(as_nobody(), "the folder " + f.string() + " cannot be changed: Permission denied (os error 13)") << f;
    std::filesystem::permissions(f, open_to_all);
  }

  // A prefix on a read-only file system (as a system's /usr may be) stops even root.
  const auto mounted = folder / "read-only";
  std::filesystem::create_directories(mounted);
  // If tmpfs cannot be mounted, the read-only part is skipped silently after the permission checks
  // have passed.
  if (::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) return;
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  std::filesystem::create_directories(mounted / "lib" / "quellmark");
  // lib/quellmark is made before the remount, because afterwards nothing can be created. Even root
  // then gets EROFS, error 30.
  ASSERT_EQ(::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
  auto refused = check_install_prefix(mounted / "lib" / "quellmark" / "quellmark");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the folder " + (mounted / "lib" / "quellmark").string() +
                                 " cannot be changed: Read-only file system (os error 30)");
}

// After the installer has put the old copy back and reopened it, the page shows the update's error, and the
// next checks leave it until the user tries again.
TEST_F(UpdatesTest, AFailureReportedByTheInstallerStaysShown) {
  ::setenv("QM_UPDATE_FAILED", "the program's files could not be placed in /x\nsecond line", 1);
  // The variable's first line is taken as the reason and the variable is removed.
  auto reason = take_update_failure();
  // It is removed from the environment, so a child started later does not inherit the failure.
  EXPECT_EQ(std::getenv("QM_UPDATE_FAILED"), nullptr);  // no child inherits it
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "the program's files could not be placed in /x");
  // A second call finds nothing, so the failure is reported once per start.
  EXPECT_FALSE(take_update_failure());

  note_update_failure(state, *reason);
  EXPECT_TRUE(logged(Level::Error, "Update failed: the program's files could not be placed in /x"));
  // No version is offered yet, but the generic failure text is shown.
  EXPECT_EQ(state.update, (UpdateStatus{std::nullopt, false, std::string(update_failed_text)}));
  publish("2.6.0", installer());
  check_and_store_update(state, config);
  // A check that finds an update keeps the installer's failure on display, unlike a failure from
  // this run.
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::string(update_failed_text)}));
  // Trying again clears it; a later failure is this run's own.
  config.shell = folder / "no-shell";
  // The retry clears the installer's failure even though this attempt fails on the missing shell.
  EXPECT_FALSE(install_update(state, config, hooks));
  check_and_store_update(state, config);
  // The retry's own failure is cleared by the next successful check, as check failures are.
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::nullopt}));
}

}  // namespace
}  // namespace qm_app
