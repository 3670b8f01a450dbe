#pragma once
// An installed copy of the program for tests: `make install`'s rules run into a temporary prefix, and the
// command that starts the installed program with the source tree, the build tree, the shared models and
// the builder's caches hidden (an empty folder laid over each in a private mount namespace), so that it can
// only work from its own files. pkexec is replaced there by a stand-in that writes down its arguments and
// refuses, so that no test ever runs the cable setup as an administrator.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qm_app::testing {

// A text as one word for sh.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line through sh with its output into `log`; its exit status.
inline int run_logged(const std::string& command, const std::filesystem::path& log) {
  const int status = std::system((command + " >" + shell_quoted(log.string()) + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The folders an installed copy must never need: the source and build trees, the shared models beside the
// source tree and the builder's cache (those that exist), deepest first.
inline std::vector<std::filesystem::path> development_folders() {
  std::vector<std::filesystem::path> folders;
  for (const char* path : {QM_SOURCE_DIR, QM_BINARY_DIR, QM_SHARED_DIR, QM_CACHE_DIR}) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (!ec && std::find(folders.begin(), folders.end(), canonical) == folders.end()) folders.push_back(canonical);
  }
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
  return folders;
}

// The output of a command line run through sh (its standard output only).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The build id of an ELF file in hexadecimal, empty when it has none.
inline std::string build_id(const std::filesystem::path& file) {
  const std::string notes = output_of("readelf -n " + shell_quoted(file.string()) + " 2>/dev/null");
  const auto at = notes.find("Build ID: ");
  if (at == std::string::npos) return {};
  return notes.substr(at + 10, notes.find('\n', at) - at - 10);
}

class InstalledCopy {
 public:
  // `folder` holds the prefix, the pkexec stand-in and its record.
  explicit InstalledCopy(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    std::ofstream(pkexec_stub()) << "#!/bin/sh\n# pkexec's stand-in: writes down its arguments, then refuses.\n"
                                 << "printf '%s\\n' \"$@\" > " << shell_quoted(pkexec_record().string()) << "\nexit 127\n";
    std::filesystem::permissions(pkexec_stub(), std::filesystem::perms(0755));
  }

  std::filesystem::path prefix() const { return folder_ / "prefix"; }
  std::filesystem::path program() const { return prefix() / "lib" / "quellmark" / "quellmark"; }
  std::filesystem::path uninstaller() const { return prefix() / "lib" / "quellmark" / "uninstall"; }
  std::filesystem::path pkexec_stub() const { return folder_ / "pkexec"; }
  std::filesystem::path pkexec_record() const { return folder_ / "pkexec-arguments"; }
  std::filesystem::path install_log() const { return folder_ / "install.log"; }

  // `make install` with this prefix: the build's install rules, every component.
  bool install() const {
    return run_logged("cmake --install " + shell_quoted(QM_BINARY_DIR) + " --prefix " + shell_quoted(prefix().string()),
                      install_log()) == 0;
  }

  // The command that starts `program` (by default the installed one) with the development folders hidden;
  // the program's arguments follow it.
  std::vector<std::string> hidden_command(std::filesystem::path program = {}) const {
    if (program.empty()) program = this->program();
    std::vector<std::string> command{
        "/usr/bin/unshare", "--map-root-user", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "program=$1 stub=$2; shift 2\n"
        "while [ \"$1\" != -- ]; do mount -t tmpfs -o ro,size=4k hidden \"$1\" || exit 126; shift; done; shift\n"
        "if [ -e /usr/bin/pkexec ]; then mount --bind \"$stub\" /usr/bin/pkexec || exit 126; fi\n"
        "exec \"$program\" \"$@\"",
        "hidden", program.string(), pkexec_stub().string()};
    for (const auto& folder : development_folders()) command.push_back(folder.string());
    command.push_back("--");
    return command;
  }

  // The processes whose program is `program` (a copy the updater reopened is no child of the test).
  static std::vector<pid_t> running(const std::filesystem::path& program) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
      if (!ec && (exe == program.string() || exe == program.string() + " (deleted)")) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // Ends every process of `program`, waiting up to ten seconds for them to go.
  static void end_all(const std::filesystem::path& program) {
    for (pid_t pid : running(program)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && !running(program).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace qm_app::testing
