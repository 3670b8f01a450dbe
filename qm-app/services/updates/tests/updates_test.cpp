#include "qm-app/services/updates/updates.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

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

TEST(ReleaseVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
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
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "2.5", "2.5.0.1", "02.5.0", "2.5.x", "2.5.0-", "2.5.0-be$ta", "2.5.0+", "2.5.0-01"}) {
    EXPECT_FALSE(parse_release_version(bad)) << bad;
  }
}

TEST(ReleaseManifest, Reading) {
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
    auto r = read_release_manifest(c.text, "linux-x86_64", "2.5.0");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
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
  HttpTestServer server{folder.path() / "server", HttpTestServer::Scheme::Https};
  MinisignSigner signer;
  UpdateState state;
  qm_core::log::ScopedCapture capture;
  std::vector<std::string> events;
  UpdaterHooks hooks;
  UpdaterConfig config;

  void SetUp() override {
    std::filesystem::create_directories(folder / "temp");
    config.endpoint = server.url("/file/latest.json");
    config.public_key = signer.public_key_setting();
    config.current_version = "2.5.0";
    config.ca_file = server.ca_file();
    config.temp_root = folder / "temp";
    config.reopen_program = "/opt/Quellmark/quellmark";
    hooks.before_exit = [this] { events.push_back("before exit"); };
    hooks.after_failed_start = [this] { events.push_back("after failed start"); };
    hooks.exit_process = [this](int code) { events.push_back("exit " + std::to_string(code)); };
  }

  // The stand-in installer: writes its arguments, one a line, beside the test's files.
  std::string installer() const {
    const auto out = (folder / "installer-args").string();
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n";
  }

  // Publishes `package` under /file/package with a manifest of `version` pointing at `url` (default: it).
  void publish(const std::string& version, const std::string& package, std::optional<std::string> url = {},
               std::optional<std::string> signature = {}) {
    testing::write_text(server.root() / "package", package);
    const std::string sig = signature.value_or(signer.sign_release(package, version));
    testing::write_text(server.root() / "latest.json",
                        R"({"version":")" + version + R"(","notes":"","pub_date":"2026-12-01T00:00:00Z",)"
                        R"("platforms":{"linux-x86_64":{"url":")" + url.value_or(server.url("/file/package")) +
                            R"(","signature":")" + sig + R"("}}})");
  }

  bool logged(Level level, std::string_view text) { return capture.sink().contains(level, text); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : capture.sink().lines()) out.push_back(l.message);
    return out;
  }
  void set_pending(std::string version, std::string url, std::string signature = "") {
    state.update.version = version;
    state.pending_update = std::make_shared<PendingUpdate>(PendingUpdate{version, url, signature, {}});
  }
};

TEST_F(UpdatesTest, CheckFindsNewerReleaseAndClearsOnEqualOrOlder) {
  publish("2.6.0", "pkg");
  state.update.error = "old failure";
  check_and_store_update(state, config);
  EXPECT_TRUE(logged(Level::Info, "Update available: 2.6.0"));
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::nullopt}));
  ASSERT_TRUE(state.pending_update);
  EXPECT_EQ(state.pending_update->url, server.url("/file/package"));

  for (const char* version : {"2.5.0", "2.4.0"}) {
    publish(version, "pkg");
    check_and_store_update(state, config);
    EXPECT_EQ(state.update, (UpdateStatus{}));
    EXPECT_FALSE(state.pending_update);
  }
  EXPECT_TRUE(logged(Level::Info, "No update available"));
}

TEST_F(UpdatesTest, NoContentMeansNoUpdate) {
  set_pending("2.6.0", "https://x/p");
  config.endpoint = server.url("/status/204");
  check_and_store_update(state, config);
  EXPECT_TRUE(logged(Level::Info, "No update available"));
  EXPECT_EQ(state.update, (UpdateStatus{}));
  EXPECT_FALSE(state.pending_update);
}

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
      {"https://127.0.0.1:1/latest.json", "Update check failed: "},
  };
  config.low_speed_seconds = 1;
  config.low_speed_bytes = 1000;
  for (const auto& c : cases) {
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
  EXPECT_EQ(state.update, (UpdateStatus{}));
}

// A build without an update server fetches nothing and says so once, not at every hourly check.
TEST_F(UpdatesTest, NoUpdateServerMeansNoCheck) {
  publish("2.6.0", installer());
  config.endpoint.clear();
  config.public_key.clear();
  EXPECT_FALSE(update_server_configured(config));
  check_and_store_update(state, config);
  check_and_store_update(state, config);
  EXPECT_EQ(state.update, (UpdateStatus{}));
  EXPECT_FALSE(state.pending_update);
  auto lines = messages();
  EXPECT_EQ(lines, (std::vector<std::string>{"Update check not started: this build has no update server"}));

}

TEST_F(UpdatesTest, CheckWhileInstallingIsDiscarded) {
  publish("2.7.0", "pkg");
  set_pending("2.6.0", "https://x/p");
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
  EXPECT_TRUE(capture.sink().lines().empty());
  EXPECT_EQ(state.update, (UpdateStatus{}));
}

TEST_F(UpdatesTest, SuccessfulInstallStartsTheInstaller) {
  publish("2.6.0", installer());
  check_and_store_update(state, config);
  auto r = install_update(state, config, hooks);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "exit 0"}));
  EXPECT_TRUE(logged(Level::Info, "Installing update 2.6.0"));
  EXPECT_TRUE(logged(Level::Info, "Update downloaded"));
  for (int i = 0; i < 600 && !std::filesystem::exists(folder / "installer-args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testing::read_text(folder / "installer-args"), "--passive\n--reopen\n/opt/Quellmark/quellmark\n");
  // The package sits alone in a private folder.
  int folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "temp")) {
    ++folders;
    EXPECT_TRUE(entry.path().filename().string().starts_with("Quellmark-update-"));
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(folders, 1);
}

TEST_F(UpdatesTest, SecondInstallDuringOneDownloadsNothing) {
  publish("2.6.0", installer());
  check_and_store_update(state, config);
  CommandResult second;
  hooks.before_exit = [&] {
    events.push_back("before exit");
    second = install_update(state, config, hooks);
  };
  ASSERT_TRUE(install_update(state, config, hooks));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "null");
  auto lines = messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Installing update 2.6.0"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update downloaded"), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "exit 0"}));
}

TEST_F(UpdatesTest, FailedInstallerStartResumesAndSetsTheError) {
  publish("2.6.0", "not a program\n");
  check_and_store_update(state, config);
  auto r = install_update(state, config, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), update_failed_text);
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "after failed start"}));
  EXPECT_TRUE(logged(Level::Error, "Update failed: the installer could not be started: "));
  EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::string(update_failed_text)}));
  EXPECT_TRUE(state.pending_update);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "temp"));
}

TEST_F(UpdatesTest, FailedDownloadsAndSignatures) {
  testing::write_text(server.root() / "package", installer());
  const std::string good_sig = signer.sign_release(installer(), "2.6.0");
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
  };
  config.low_speed_seconds = 1;
  config.low_speed_bytes = 1000;
  config.max_package_bytes = 1000000;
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
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update downloaded"), c.downloaded ? 1 : 0) << c.url;
    if (c.downloaded) {
      EXPECT_EQ(lines.at(1), "Update downloaded");
    }
    EXPECT_EQ(state.update, (UpdateStatus{"2.6.0", false, std::string(update_failed_text)}));
    EXPECT_TRUE(state.pending_update);
  }
  EXPECT_TRUE(events.empty());

  // The next successful check clears the error.
  publish("2.6.0", installer());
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
      {"an older release offered as newer", "2.6.0", signer.sign_release(installer(), "2.4.0"),
       "Update failed: the update is signed as version 2.4.0, not as the offered 2.6.0"},
      {"the running release offered again", "2.5.0", signer.sign_release(installer(), "2.5.0"),
       "Update failed: the update's signed version 2.5.0 is not newer than the running 2.5.0"},
      {"an older release offered as itself", "2.4.0", signer.sign_release(installer(), "2.4.0"),
       "Update failed: the update's signed version 2.4.0 is not newer than the running 2.5.0"},
      {"another platform's package", "2.6.0", signer.sign_release(installer(), "2.6.0", "windows-x86_64"),
       "Update failed: the update is signed for the platform windows-x86_64, not for linux-x86_64"},
      {"a signature that names no release", "2.6.0",
       encode_base64(MinisignSigner::bytes(signer.sign(installer(), true, "timestamp:1700000000\tfile:package"))),
       "Update failed: the update's signature is not for a release: the signature names no version"},
  };
  for (const auto& c : cases) {
    set_pending(c.offered, url, c.signature);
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
  EXPECT_EQ(release_trusted_comment("2.6.0"), "version:2.6.0 platform:linux-x86_64");
  auto read = read_release_trusted_comment("\tversion:2.6.0  platform:linux-x86_64 timestamp:1");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, "2.6.0");
  EXPECT_EQ(read->platform, "linux-x86_64");
  EXPECT_FALSE(read_release_trusted_comment("version:2.6.0 version:2.7.0 platform:linux-x86_64"));
  EXPECT_FALSE(read_release_trusted_comment("version: platform:linux-x86_64"));
}

// Package addresses other than https and http are never fetched, nor is a redirect from https to http.
TEST_F(UpdatesTest, PackageAddressesOtherThanHttpAreRefused) {
  HttpTestServer plain(folder / "plain", HttpTestServer::Scheme::Http);
  testing::write_text(plain.root() / "package", installer());
  const struct {
    std::string url;
    std::string failure;
  } cases[] = {
      {"file://" + (plain.root() / "package").string(),
       "Update failed: the update download URL file://" + (plain.root() / "package").string() +
           " is not an http or https address"},
      {"ftp://127.0.0.1/package", "Update failed: the update download URL ftp://127.0.0.1/package is not an http or "
                                  "https address"},
      {"FILE:///etc/passwd", "Update failed: the update download URL FILE:///etc/passwd is not an http or https address"},
      {server.url("/redirect?to=" + plain.url("/file/package")), "Update failed: "},
  };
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
    auto body = updater->download(PendingUpdate{"2.6.0", server.url("/headers"), "", c.headers});
    ASSERT_TRUE(body) << body.error();
    const std::string text(reinterpret_cast<const char*>(body->data()), body->size());
    for (const auto& line : c.sent) EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    EXPECT_EQ(text.find("other/2"), std::string::npos) << text;
    EXPECT_EQ(text.find("Accept:"), text.rfind("Accept:")) << text;  // one Accept header
    EXPECT_EQ(text.find("User-Agent:"), text.rfind("User-Agent:")) << text;
  }
}

TEST_F(UpdatesTest, PlainHttpPackageIsWarnedAboutAndStillChecked) {
  HttpTestServer plain(folder / "plain", HttpTestServer::Scheme::Http);
  testing::write_text(plain.root() / "package", installer());
  set_pending("2.6.0", plain.url("/file/package"), signer.sign_release(installer(), "2.6.0"));
  auto r = install_update(state, config, hooks);
  ASSERT_TRUE(r) << r.error();
  const std::string warning = "the update download URL " + plain.url("/file/package") +
                              " does not use the `https` protocol";
  bool found = false;
  for (const auto& l : capture.sink().lines()) {
    found |= l.level == Level::Warn && l.target == updater_log_target && l.message == warning;
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(messages());
  EXPECT_EQ(events, (std::vector<std::string>{"before exit", "exit 0"}));

  // A tampered package over plain http is refused by its signature.
  testing::write_text(plain.root() / "package", installer() + "#");
  events.clear();
  state.update.installing = false;  // the process would have ended
  EXPECT_FALSE(install_update(state, config, hooks));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace qm_app
