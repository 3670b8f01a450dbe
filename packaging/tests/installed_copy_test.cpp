// The installed copy as a user has it: installed into a temporary prefix by `make install` or by the installer
// package of `make package`, started with the source tree, the build tree, the shared models and the builder's
// caches hidden, with private folders and a private display. The tests run in a private network
// (packaging/tests/in-private-network) where the update server's name leads to a loopback server that this
// test starts with a certificate the system's store trusts there: the installed copy's update check, download,
// verification and installer run exactly as built.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packaging/tests/installed_copy.hpp"
#include "qm-app/platform/autostart.hpp"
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

// The total size of the regular files below `root`.
std::uintmax_t size_below(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  return total;
}

// Gives the tmpfs mounted at `where` room for `room` bytes more than it holds now: a disk that fills up.
bool leave_room(const fs::path& where, std::uintmax_t room) {
  struct statvfs st {};
  if (::statvfs(where.c_str(), &st) != 0) return false;
  const std::uintmax_t used = static_cast<std::uintmax_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  return ::mount("quellmark-test", where.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(used + room)).c_str()) == 0;
}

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

  // Installs the package of this build into `prefix`.
  void install_package(const fs::path& prefix) {
    const fs::path package = fs::path(QM_PACKAGE_DIR) / QM_PACKAGE_NAME;
    ASSERT_EQ(testing::run_logged(testing::shell_quoted(package.string()) + " --prefix " +
                                      testing::shell_quoted(prefix.string()),
                                  copy_.install_log()),
              0)
        << read_text(copy_.install_log());
  }

  // The previous release: installed by the package, then given the previous program.
  void install_previous_release() {
    ASSERT_NO_FATAL_FAILURE(install_package(copy_.prefix()));
    fs::copy_file(QM_PREVIOUS_PROGRAM, copy_.program(), fs::copy_options::overwrite_existing);
    write_settings(false);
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

  // The program is installed without its debug information, which the build keeps by its build id.
  const std::string id = testing::build_id(copy_.program());
  ASSERT_GT(id.size(), 2u);
  EXPECT_EQ(id, testing::build_id(QM_APP_BINARY));
  EXPECT_EQ(testing::output_of("readelf -S " + testing::shell_quoted(copy_.program().string()) + " | grep debug_info"), "");
  EXPECT_LT(fs::file_size(copy_.program()), fs::file_size(QM_APP_BINARY) / 4);
  const fs::path debug = fs::path(QM_DEBUG_DIR) / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
  EXPECT_NE(testing::output_of("readelf -S " + testing::shell_quoted(debug.string()) + " 2>/dev/null | grep debug_info"), "")
      << debug;

  // As if the copy had been moved here from elsewhere: its menu entry still names the old place.
  const fs::path menu = copy_.prefix() / "share" / "applications" / "quellmark.desktop";
  std::string menu_text = read_text(menu);
  const std::string exec = "Exec=\"" + copy_.program().string() + "\"\n";
  ASSERT_NE(menu_text.find(exec), std::string::npos) << menu_text;
  menu_text.replace(menu_text.find(exec), exec.size(), "Exec=\"/old/place/lib/quellmark/quellmark\"\n");
  testing::write_text(menu, menu_text);

  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path entry = app_.root() / "config" / "autostart" / "Quellmark.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); })) << app_.log_text();
  EXPECT_NE(read_text(menu).find(exec), std::string::npos) << read_text(menu);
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
  ASSERT_NO_FATAL_FAILURE(install_previous_release());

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
  EXPECT_EQ(testing::build_id(copy_.program()), testing::build_id(QM_APP_BINARY))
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


// An update that fails after the program closed for it (here the disk fills while the new files are unpacked)
// starts the previous copy again, unchanged, with the installer's reason; that copy counts as installed still.
TEST_F(InstalledCopyTest, AFailedUpdateStartsThePreviousCopyAgain) {
  UpdateServer server(app_.root() / "server");
  for (const char* file : {"latest.json", QM_PACKAGE_NAME})
    fs::copy_file(fs::path(QM_PACKAGE_DIR) / file, server.root() / file);
  const fs::path measure = app_.root() / "measure";
  ASSERT_NO_FATAL_FAILURE(install_package(measure));
  const auto size = size_below(measure);
  fs::remove_all(measure);
  fs::create_directories(copy_.prefix());
  ASSERT_EQ(::mount("quellmark-test", copy_.prefix().c_str(), "tmpfs", 0, ("size=" + std::to_string(size * 4)).c_str()),
            0)
      << "the test runs through packaging/tests/in-private-network";
  ASSERT_NO_FATAL_FAILURE(install_previous_release());
  // The disk then holds half a copy more.
  ASSERT_TRUE(leave_room(copy_.prefix(), size / 2));

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return app_.log_has("Update available: " QM_VERSION "\n"); }, 60s)) << app_.log_text();
  const auto old_pids = InstalledCopy::running(copy_.program());
  ASSERT_EQ(old_pids.size(), 1u);
  std::string why;
  page_->evaluate("window.quellmark.invoke('install_update'), 'sent'", why);
  ASSERT_TRUE(eventually([&] { return app_.log_has("Closing for the update"); }, 120s)) << app_.log_text();

  // The previous version again, as a new process from the same place, the same program as before.
  std::vector<pid_t> now;
  EXPECT_TRUE(eventually([&] {
    now = InstalledCopy::running(copy_.program());
    return now.size() == 1 && now[0] != old_pids[0];
  }, 120s)) << app_.log_text();
  EXPECT_TRUE(eventually([&] {
    const std::string text = app_.log_text();
    return text.find("Quellmark " QM_PREVIOUS_VERSION " (", text.find("Closing for the update")) != std::string::npos;
  })) << app_.log_text();
  EXPECT_EQ(app_.log_text().find("Quellmark " QM_VERSION " ("), std::string::npos) << app_.log_text();
  EXPECT_EQ(read_text(copy_.program()), read_text(QM_PREVIOUS_PROGRAM));
  EXPECT_TRUE(fs::exists(copy_.uninstaller()));
  for (const auto& entry : fs::directory_iterator(copy_.prefix()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quellmark-install.")) << entry.path();
  // The reason reaches the reopened program's environment.
  ASSERT_FALSE(now.empty());
  const std::string environment = read_text("/proc/" + std::to_string(now[0]) + "/environ");
  EXPECT_NE(environment.find("QM_UPDATE_FAILED=the program's files could not be unpacked"), std::string::npos)
      << environment;

  InstalledCopy::end_all(copy_.program());
  ::umount2(copy_.prefix().c_str(), MNT_DETACH);
}

// The package run by hand or by the updater (`--reopen`), without the program itself running: an installed copy
// whose program is a stand-in that writes down the reason it was reopened with, so that a failed installation
// shows whether the old copy came back as it was and was started again.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() { fs::create_directories(folder_); }
  ~InstallerTest() override {
    for (const auto& mounted : mounts_) ::umount2(mounted.c_str(), MNT_DETACH);
  }

  fs::path prefix() const { return folder_ / "prefix"; }
  fs::path target() const { return prefix() / "lib" / "quellmark"; }
  fs::path program() const { return target() / "quellmark"; }
  fs::path reopened() const { return folder_ / "reopened"; }
  static fs::path package() { return fs::path(QM_PACKAGE_DIR) / QM_PACKAGE_NAME; }

  // Runs the package (a fresh copy where the updater stores it, as it is deleted afterwards) with these
  // arguments after `environment` assignments; its exit status, its output in `output_`.
  int run_package(const std::string& arguments, const std::string& environment = "") {
    fs::create_directories(stored_.parent_path());
    fs::copy_file(package(), stored_, fs::copy_options::overwrite_existing);
    fs::permissions(stored_, fs::perms(0700));
    const int status = testing::run_logged(environment + " " + testing::shell_quoted(stored_.string()) + " " + arguments,
                                           folder_ / "installer.log");
    output_ = read_text(folder_ / "installer.log");
    return status;
  }
  // As the updater runs it. The program it starts at the end goes through a stand-in setsid (first on the
  // PATH, before `path`, which replaces the system's when given), which writes down the program and the
  // reason it was given: "none" after a success.
  int update(const std::string& kill_at = "", const std::string& path = "/usr/bin:/bin",
             const std::string& environment = "") {
    const fs::path bin = folder_ / "bin";
    if (!fs::exists(bin / "setsid")) {
      fs::create_directories(bin);
      testing::write_text(bin / "setsid", "#!/bin/sh\n[ \"$1\" != -f ] || shift\nprintf '%s\\n%s' \"$1\" "
                                          "\"${QM_UPDATE_FAILED-none}\" > " + testing::shell_quoted(reopened().string()) + "\n");
      fs::permissions(bin / "setsid", fs::perms(0755));
    }
    std::string assignments = environment + " PATH=" + testing::shell_quoted(bin.string() + ":" + path);
    if (!kill_at.empty()) assignments += " QUELLMARK_INSTALLER_TEST_KILL=" + kill_at;
    return run_package("--passive --reopen " + testing::shell_quoted(program().string()), assignments);
  }

  // Installs the package, then puts a stand-in in the program's place: the old copy of the tests.
  void install_old_copy() {
    ASSERT_EQ(run_package("--prefix " + testing::shell_quoted(prefix().string())), 0) << output_;
    testing::write_text(program(), "#!/bin/sh\n# the old copy\n");
    fs::permissions(program(), fs::perms(0755));
  }

  // Every file, link and folder below `root`: its content, its link target or "folder".
  static std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const auto name = it->path().lexically_relative(root).string();
      if (it->is_symlink()) seen[name] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_directory()) seen[name] = "folder";
      else seen[name] = read_text(it->path());
    }
    return seen;
  }

  std::vector<std::string> working_folders() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(prefix()))
      if (entry.path().filename().string().starts_with(".quellmark-install.")) left.push_back(entry.path());
    return left;
  }

  void mount_over(const fs::path& where, const char* type, unsigned long flags, const std::string& options = "") {
    ASSERT_EQ(::mount(type ? "quellmark-test" : where.c_str(), where.c_str(), type, flags,
                      options.empty() ? nullptr : options.c_str()), 0)
        << where << " (the test runs through packaging/tests/in-private-network)";
    if (!(flags & MS_REMOUNT)) mounts_.push_back(where);
  }

  App app_;
  fs::path folder_ = app_.root() / "installer";
  fs::path stored_ = folder_ / "Quellmark-update-1" / QM_PACKAGE_NAME;
  std::string output_;
  std::vector<fs::path> mounts_;
};

// A failed or interrupted update never costs the installed copy: up to the one step that swaps the new
// folder in, the old copy stays exactly as it was, counts as installed and (after a failure) is started again
// with the reason; after the swap the new copy is whole. Either way the next update goes through, removes
// what the interrupted one left, and keeps the prefix's own mode.
TEST_F(InstallerTest, AFailedOrInterruptedUpdateKeepsTheOldCopyAndTheNextOneGoesThrough) {
  // Where perl is missing the swap takes two renames: a kill between them is mended by the next run.
  const fs::path no_perl = app_.root() / "no-perl";
  fs::create_directories(no_perl);
  for (const char* bin : {"/usr/bin", "/bin"})
    for (const auto& entry : fs::directory_iterator(bin))
      if (entry.path().filename() != "perl" && !fs::exists(no_perl / entry.path().filename()))
        fs::create_symlink(entry.path(), no_perl / entry.path().filename());

  struct Case {
    const char* what;
    std::string kill_at;  // the installer's step at which it is killed
    enum { kOld, kNew, kNone } after;  // what lib/quellmark holds right after the failed run
    bool reopened;                     // the old copy was started again with a reason
  };
  const Case cases[] = {
      {"the disk is full", "", Case::kOld, true},
      {"a read-only folder in the prefix", "", Case::kOld, true},
      {"killed after starting", "started", Case::kOld, false},
      {"killed after unpacking", "unpacked", Case::kOld, false},
      {"killed after placing the menu entry", "placed", Case::kOld, false},
      {"killed after the swap", "swapped", Case::kNew, false},
      {"killed between the two renames without perl", "set-aside", Case::kNone, false},
  };
  // The size of an installed copy, for a disk that holds the old copy (its program a stand-in) and half of a
  // new one.
  ASSERT_EQ(run_package("--prefix " + testing::shell_quoted((folder_ / "measure").string())), 0) << output_;
  const auto installed_size = size_below(folder_ / "measure");
  const auto fresh = snapshot(folder_ / "measure" / "lib" / "quellmark");
  fs::remove_all(folder_ / "measure");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(prefix());
    const std::string what = c.what;
    if (what == "the disk is full")
      ASSERT_NO_FATAL_FAILURE(mount_over(prefix(), "tmpfs", 0, "size=" + std::to_string(installed_size * 4)));
    ::chmod(prefix().c_str(), 0751);
    ASSERT_NO_FATAL_FAILURE(install_old_copy());
    if (what == "the disk is full") ASSERT_TRUE(leave_room(prefix(), installed_size / 2));
    if (what == "a read-only folder in the prefix") {
      ASSERT_NO_FATAL_FAILURE(mount_over(prefix() / "share" / "applications", nullptr, MS_BIND));
      ASSERT_NO_FATAL_FAILURE(mount_over(prefix() / "share" / "applications", nullptr,
                                         MS_BIND | MS_REMOUNT | MS_RDONLY));
    }
    const auto before = snapshot(prefix());

    EXPECT_NE(update(c.kill_at, what.ends_with("without perl") ? no_perl.string() : "/usr/bin:/bin"), 0) << output_;
    switch (c.after) {
      case Case::kOld: {
        auto after = snapshot(prefix());
        std::erase_if(after, [](const auto& entry) { return entry.first.starts_with(".quellmark-install."); });
        EXPECT_EQ(after, before) << output_;
        EXPECT_TRUE(fs::exists(target() / "uninstall"));
        break;
      }
      case Case::kNew: EXPECT_EQ(snapshot(target()), fresh); break;
      case Case::kNone: EXPECT_FALSE(fs::exists(target())); break;
    }
    if (c.reopened) {
      const std::string started = read_text(reopened());
      ASSERT_TRUE(started.starts_with(program().string() + "\n")) << started << "\n" << output_;
      const std::string reason = started.substr(program().string().size() + 1);
      EXPECT_NE(reason, "none");
      EXPECT_NE(output_.find("quellmark-installer: " + reason + "\n"), std::string::npos) << reason << "\n" << output_;
      EXPECT_TRUE(working_folders().empty()) << working_folders().front();
      EXPECT_FALSE(fs::exists(stored_)) << "the package the updater stored is left behind";
      EXPECT_FALSE(fs::exists(stored_.parent_path()));
      fs::remove(reopened());
    } else {
      EXPECT_FALSE(fs::exists(reopened()));
    }

    // Room again, and the old copy updates itself once more: the new copy whole, the prefix as it was.
    if (what == "the disk is full")
      ASSERT_TRUE(leave_room(prefix(), installed_size * 3));
    if (what == "a read-only folder in the prefix") {
      ::umount2((prefix() / "share" / "applications").c_str(), MNT_DETACH);
      mounts_.pop_back();
    }
    // An icon cache of the desktop's, which must not go stale.
    const fs::path theme = prefix() / "share" / "icons" / "hicolor";
    ASSERT_EQ(testing::run_logged("gtk-update-icon-cache -q -t -f " + testing::shell_quoted(theme.string()),
                                  folder_ / "icon-cache.log"), 0) << read_text(folder_ / "icon-cache.log");
    if (c.after == Case::kNone) {
      EXPECT_EQ(run_package("--prefix " + testing::shell_quoted(prefix().string())), 0) << output_;
    } else {
      // Started by a copy that was itself reopened after a failure: that reason does not come back.
      EXPECT_EQ(update("", "/usr/bin:/bin", "QM_UPDATE_FAILED=earlier"), 0) << output_;
      EXPECT_EQ(read_text(reopened()), program().string() + "\nnone");
      fs::remove(reopened());
      EXPECT_FALSE(fs::exists(stored_)) << "the package the updater stored is left behind";
    }
    EXPECT_EQ(snapshot(target()), fresh);
    EXPECT_TRUE(working_folders().empty()) << working_folders().front();
    EXPECT_EQ(testing::mode_of(prefix()), 0751);
    // The files carry the time they were installed, not the package's 1970.
    struct stat st {};
    ASSERT_EQ(::stat((prefix() / "share/icons/hicolor/256x256/apps/quellmark.png").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1'000'000'000);
    // The cache is as new as the icon's folder (else the desktop keeps the stale one).
    struct stat cache {}, folder {};
    ASSERT_EQ(::stat((theme / "icon-theme.cache").c_str(), &cache), 0);
    ASSERT_EQ(::stat((theme / "256x256" / "apps").c_str(), &folder), 0);
    EXPECT_GE(cache.st_mtim.tv_sec * 1'000'000'000L + cache.st_mtim.tv_nsec,
              folder.st_mtim.tv_sec * 1'000'000'000L + folder.st_mtim.tv_nsec);

    ASSERT_EQ(testing::run_logged(testing::shell_quoted((target() / "uninstall").string()), folder_ / "uninstall.log"),
              0) << read_text(folder_ / "uninstall.log");
    EXPECT_TRUE(fs::is_empty(prefix())) << snapshot(prefix()).begin()->first;
    if (what == "the disk is full") {
      ::umount2(prefix().c_str(), MNT_DETACH);
      mounts_.pop_back();
    }
    fs::remove_all(prefix());
  }
}

// A place the installer cannot use is refused before anything is written, by the package and by `make
// install`'s rules alike; so is a bin/quellmark that is not Quellmark's, and it is left as it was.
TEST_F(InstallerTest, RefusesAnUnusablePlaceBeforeWritingAnything) {
  const fs::path base = folder_ / "places";
  fs::create_directories(base);
  struct Case {
    const char* what;
    fs::path prefix;
    std::string environment;
    bool by_make_install;  // `make install`'s rules refuse it as well
  };
  const Case cases[] = {
      {"a newline in the prefix", base / "new\nline", "", true},
      {"a '%' in the prefix", base / "per%cent", "", true},
      {"a relative prefix with a tab", "tab\there", "", false},
      {"no HOME and no --prefix", {}, "HOME=", false},
      {"a bin/quellmark of someone else's", base / "foreign", "", true},
      {"a lib/quellmark that is no installation", base / "stranger", "", false},
  };
  fs::create_directories(base / "foreign" / "bin");
  testing::write_text(base / "foreign" / "bin" / "quellmark", "someone else's\n");
  fs::create_directories(base / "stranger" / "lib" / "quellmark");
  testing::write_text(base / "stranger" / "lib" / "quellmark" / "notes", "mine\n");
  const auto before = snapshot(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string arguments = c.prefix.empty() ? "" : "--prefix " + testing::shell_quoted(c.prefix.string());
    EXPECT_NE(run_package(arguments, c.environment), 0) << output_;
    EXPECT_NE(output_.find("quellmark-installer: "), std::string::npos) << output_;
    EXPECT_EQ(snapshot(base), before) << output_;
    EXPECT_FALSE(fs::exists("/.local")) << output_;
    if (c.by_make_install) {
      const std::string command = "cmake --install " + testing::shell_quoted(QM_BINARY_DIR) + " --prefix " +
                                  testing::shell_quoted(c.prefix.string());
      EXPECT_NE(testing::run_logged(command, folder_ / "make-install.log"), 0);
      EXPECT_EQ(snapshot(base), before) << read_text(folder_ / "make-install.log");
    }
  }
  EXPECT_EQ(run_package("--help"), 0) << output_;
  EXPECT_NE(output_.find("--prefix DIR"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("unknown argument"), std::string::npos) << output_;
}

// The uninstaller finds the start-at-login entry the program wrote, whatever characters the path holds,
// removes what a killed installation left, and leaves a bin/quellmark that is no longer Quellmark's link.
TEST_F(InstallerTest, TheUninstallerRemovesTheStartAtLoginEntryForAnyPath) {
  for (const std::string name : {"plain", "quote\"d", "dollar $HOME", "back\\slash", "back`tick`", "it's"}) {
    SCOPED_TRACE(name);
    const fs::path where = folder_ / name;
    ASSERT_EQ(run_package("--prefix " + testing::shell_quoted(where.string())), 0) << output_;
    const fs::path config = folder_ / "config";
    const fs::path entry = config / "autostart" / "Quellmark.desktop";
    const auto data = run_value_data(where / "lib" / "quellmark" / "quellmark");
    ASSERT_TRUE(data) << data.error();
    ASSERT_TRUE(set_run_value(entry, *data));
    fs::remove(where / "bin" / "quellmark");
    testing::write_text(where / "bin" / "quellmark", "someone else's\n");
    // What a killed installation left goes as well.
    fs::create_directories(where / ".quellmark-install.abcdef" / "lib" / "quellmark");
    ASSERT_EQ(testing::run_logged("XDG_CONFIG_HOME=" + testing::shell_quoted(config.string()) + " " +
                                      testing::shell_quoted((where / "lib" / "quellmark" / "uninstall").string()),
                                  folder_ / "uninstall.log"),
              0) << read_text(folder_ / "uninstall.log");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(snapshot(where), (std::map<std::string, std::string>{{"bin", "folder"}, {"bin/quellmark", "someone else's\n"}}));
    fs::remove_all(where);
  }
}

}  // namespace
}  // namespace qm_app
