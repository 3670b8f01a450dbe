// The installed copy as a user has it: installed into a temporary prefix by `make install` or by the installer
// package of `make package`, started with the source tree, the build tree, the shared models and the builder's
// caches hidden, with private folders and a private display. The tests run in a private network
// (packaging/tests/in-private-network) where the update server's name leads to a loopback server that this
// test starts with a certificate the system's store trusts there: the installed copy's update check, download,
// verification and installer run exactly as built.
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packaging/tests/installed_copy.hpp"
#include "qm-app/platform/child_process.hpp"
#include "qm-app/shell/tests/app_process.hpp"
#include "qm-app/shell/tests/page_inspector.hpp"
#include "qm-app/tests/http_test_server.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::App;
using testing::eventually;
using testing::InstalledCopy;
using testing::read_text;

constexpr const char* kUpdateHost = "updates.quellmark.test";

// The update server of the build's manifest address, on this network's loopback at port 443: the name in the
// host table, its certificate as the system's only trusted one, its files in `root()`.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& folder) : folder_(folder) {
    fs::create_directories(root());
    if (!testing::make_certificate(folder_, "server", kUpdateHost, std::string("DNS:") + kUpdateHost)) {
      ADD_FAILURE() << "openssl could not make the server's certificate";
      return;
    }
    testing::write_text(folder_ / "hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kUpdateHost + "\n");
    for (auto [file, over] : {std::pair{folder_ / "hosts", "/etc/hosts"},
                              std::pair{folder_ / "server.pem", "/etc/ssl/certs/ca-certificates.crt"}}) {
      if (::mount(file.c_str(), over, nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot lay " << file << " over " << over
                      << " (the test runs through packaging/tests/in-private-network)";
        return;
      }
    }
    auto child = ChildProcess::start(QM_TEST_PYTHON3,
                                     {std::string(QM_SOURCE_DIR) + "/qm-app/tests/http_test_server.py", root().string(),
                                      (folder_ / "port").string(), (folder_ / "server.pem").string(),
                                      (folder_ / "server-key.pem").string(), "443"},
                                     folder_);
    if (!child) {
      ADD_FAILURE() << "the update server did not start: " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    if (!eventually([&] { return fs::exists(folder_ / "port"); }, 30s)) ADD_FAILURE() << "the update server did not listen";
  }
  ~UpdateServer() {
    if (child_) child_->kill_and_wait();
  }
  fs::path root() const { return folder_ / "served"; }

 private:
  fs::path folder_;
  std::optional<ChildProcess> child_;
};

class InstalledCopyTest : public ::testing::Test {
 protected:
  void TearDown() override { InstalledCopy::end_all(copy_.program()); }

  void write_settings(bool launch_at_login) {
    std::ofstream(app_.config() / "settings.json")
        << "{\n  \"enabled\": false,\n  \"input\": null,\n  \"appsOutput\": null,\n  \"quality\": \"standard\",\n"
        << "  \"echo\": false,\n  \"testAudio\": false,\n  \"launchAtLogin\": " << (launch_at_login ? "true" : "false")
        << "\n}\n";
  }

  // Starts the installed program in the tray with its page open to the inspector.
  void start(const fs::path& program = {}) {
    app_.set_command(copy_.hidden_command(program));
    app_.tutorial_seen();
    app_.start({"--background"}, {{"WEBKIT_INSPECTOR_HTTP_SERVER", std::string(kInspector)}});
    ASSERT_TRUE(app_.started()) << app_.log_text();
    std::string why;
    ASSERT_TRUE(eventually([&] {
      page_.reset();
      if (auto connected = testing::PageInspector::connect(kInspector, why)) page_.emplace(std::move(*connected));
      return page_.has_value();
    }, 60s)) << why;
    // The page has loaded when a command of its own goes through (on a busy machine the first target the
    // inspector lists may still be the empty page before it).
    std::optional<std::string> answer;
    ASSERT_TRUE(eventually([&] {
      answer = page_->evaluate("window.quellmark.invoke('cable_registered').then(() => 'ready')", why, 5s);
      return answer && answer->find("\"ready\"") != std::string::npos;
    }, 120s)) << (answer ? *answer : why);
  }

  // The page's command, as the page calls it: "ok" when it answered, else the error's text.
  std::string invoke(const std::string& command) {
    std::string why;
    auto answer = page_->evaluate("window.quellmark.invoke('" + command + "').then(() => 'ok', (e) => String(e))", why,
                                  60s);
    return answer ? *answer : "no answer: " + why;
  }

  std::vector<fs::path> left_in_prefix() const {
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(copy_.prefix())) left.push_back(entry.path());
    return left;
  }

  static constexpr const char* kInspector = "127.0.0.1:9227";
  App app_;
  InstalledCopy copy_{app_.root() / "installed"};
  std::optional<testing::PageInspector> page_;
};

// Installed by `make install`, the copy counts as installed: start at login writes its entry, the update
// check runs against the update server, the cable setup finds and checks its files and hands them to pkexec.
// Its uninstaller then removes every file of the installation and the start-at-login entry.
TEST_F(InstalledCopyTest, CountsAsInstalledFindsItsFilesAndItsUninstallerLeavesNothingBehind) {
  UpdateServer server(app_.root() / "server");
  // The manifest of this very build: no newer version.
  fs::copy_file(fs::path(QM_PACKAGE_DIR) / "latest.json", server.root() / "latest.json");
  ASSERT_TRUE(copy_.install()) << read_text(copy_.install_log());
  write_settings(true);

  // What the program sees of the development folders: nothing (a folder inside another is gone altogether).
  for (const auto& folder : testing::development_folders()) {
    auto check = copy_.hidden_command("/bin/sh");
    check.insert(check.end(), {"-c", "[ ! -e \"$1\" ] || [ -z \"$(ls -A \"$1\")\" ]", "check", folder.string()});
    std::string command;
    for (const auto& word : check) command += testing::shell_quoted(word) + " ";
    EXPECT_EQ(testing::run_logged(command, app_.root() / "seen.txt"), 0) << folder << read_text(app_.root() / "seen.txt");
  }

  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path entry = app_.root() / "config" / "autostart" / "Quellmark.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); })) << app_.log_text();
  EXPECT_NE(read_text(entry).find("Exec=\"" + copy_.program().string() + "\" --background\n"), std::string::npos)
      << read_text(entry);
  EXPECT_TRUE(eventually([&] { return app_.log_has("INFO  [Quellmark::updates] No update available"); }, 60s))
      << app_.log_text();

  // The page offers start at login.
  std::string why;
  const auto info = page_->evaluate("window.quellmark.invoke('app_info').then((i) => String(i.canLaunchAtLogin))", why);
  EXPECT_TRUE(info && info->find("\"true\"") != std::string::npos) << (info ? *info : why);

  const std::string cable = invoke("install_cable");
  EXPECT_EQ(cable.find("isn't in this copy"), std::string::npos) << cable;
  EXPECT_NE(cable.find("pkexec code 127"), std::string::npos) << cable;
  const std::string handed = read_text(copy_.pkexec_record());
  // The elevated side is handed the copy's folder, each file with its digest, and the setup's arguments.
  EXPECT_NE(handed.find("\nVBCABLE_Setup_x64.exe\n"), std::string::npos) << handed;
  EXPECT_TRUE(handed.ends_with("\n-i\n-h\n")) << handed;
  EXPECT_TRUE(app_.log_has("Starting VBCABLE_Setup_x64.exe")) << app_.log_text();

  InstalledCopy::end_all(copy_.program());
  ASSERT_EQ(testing::run_logged("XDG_CONFIG_HOME=" + testing::shell_quoted((app_.root() / "config").string()) + " " +
                                    testing::shell_quoted(copy_.uninstaller().string()),
                                app_.root() / "uninstall.log"),
            0)
      << read_text(app_.root() / "uninstall.log");
  EXPECT_TRUE(left_in_prefix().empty()) << left_in_prefix().front();
  EXPECT_FALSE(fs::exists(entry));
}

// The update path: an installed copy of the previous release finds this build's release in the manifest,
// downloads the package that `make package` built, verifies its signature, runs it, and the new version
// starts from the same place.
TEST_F(InstalledCopyTest, UpdatesItselfWithThePackageFromTheUpdateServer) {
  UpdateServer server(app_.root() / "server");
  for (const char* file : {"latest.json", QM_PACKAGE_NAME})
    fs::copy_file(fs::path(QM_PACKAGE_DIR) / file, server.root() / file);
  // The previous release, installed by the package and then given the previous program.
  const fs::path package = fs::path(QM_PACKAGE_DIR) / QM_PACKAGE_NAME;
  ASSERT_EQ(testing::run_logged(testing::shell_quoted(package.string()) + " --prefix " +
                                    testing::shell_quoted(copy_.prefix().string()),
                                copy_.install_log()),
            0)
      << read_text(copy_.install_log());
  fs::copy_file(QM_PREVIOUS_PROGRAM, copy_.program(), fs::copy_options::overwrite_existing);
  write_settings(false);

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(app_.log_has("Quellmark " QM_PREVIOUS_VERSION " (")) << app_.log_text();
  ASSERT_TRUE(eventually([&] { return app_.log_has("Update available: " QM_VERSION "\n"); }, 60s)) << app_.log_text();
  const auto old_pids = InstalledCopy::running(copy_.program());
  ASSERT_EQ(old_pids.size(), 1u);

  // The page's "Update" button; the program ends once the installer has started and does not answer.
  std::string why;
  page_->evaluate("window.quellmark.invoke('install_update'), 'sent'", why);
  ASSERT_TRUE(eventually([&] { return app_.log_has("Quellmark " QM_VERSION " ("); }, 120s)) << app_.log_text();
  const std::string log = app_.log_text();
  for (const char* line : {"Installing update " QM_VERSION, "Update downloaded", "Quellmark " QM_VERSION " ("}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("Update failed"), std::string::npos) << log;
  EXPECT_LT(log.find("Update downloaded"), log.find("Quellmark " QM_VERSION " (")) << log;

  // The new version runs from the same place, as a new process, with the window shown after the update.
  std::vector<pid_t> now;
  ASSERT_TRUE(eventually([&] {
    now = InstalledCopy::running(copy_.program());
    return now.size() == 1 && now[0] != old_pids[0];
  })) << now.size();
  EXPECT_TRUE(eventually([&] {
    const std::string text = app_.log_text();
    return text.find("INFO  [Quellmark::controller]", text.find("Quellmark " QM_VERSION " (")) != std::string::npos;
  })) << app_.log_text();
  std::ifstream installed(copy_.program(), std::ios::binary), built(QM_APP_BINARY, std::ios::binary);
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(installed), {}, std::istreambuf_iterator<char>(built), {}))
      << "the installed program is not this build's";
  EXPECT_TRUE(fs::exists(copy_.uninstaller()));
  std::printf("The installed copy after the update:\n");
  for (const auto& file : left_in_prefix())
    std::printf("  %s\n", file.lexically_relative(copy_.prefix()).c_str());
  std::printf("The program's log:\n%s", app_.log_text().c_str());

  InstalledCopy::end_all(copy_.program());
  ASSERT_EQ(testing::run_logged(testing::shell_quoted(copy_.uninstaller().string()), app_.root() / "uninstall.log"), 0);
  EXPECT_TRUE(left_in_prefix().empty()) << left_in_prefix().front();
}

}  // namespace
}  // namespace qm_app
