#pragma once
// The program itself as its tests start it: a copy with private folders of its own (data, configuration,
// runtime), started from the build tree with extra environment, waited for and killed when the test ends.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qm-app/testing/test_folder.hpp"

extern char** environ;

namespace qm_app::testing {

using namespace std::chrono_literals;

// Polls `done` every 50 ms until it holds or `limit` has passed; whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A copy of the program with folders of its own.
class App {
 public:
  App() {
    char name[] = "/tmp/qm-app-XXXXXX";
    root_ = ::mkdtemp(name);
    std::filesystem::create_directories(root_ / "config" / "com.oskerd.Quellmark");
    std::filesystem::create_directories(root_ / "runtime");
    ::chmod((root_ / "runtime").c_str(), 0700);
  }
  ~App() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path log() const { return root_ / "data" / "logs" / "quellmark.log"; }
  std::filesystem::path config() const { return root_ / "config" / "com.oskerd.Quellmark"; }
  void tutorial_seen() { std::ofstream(config() / "tutorial-seen").flush(); }
  // The command that starts the program, its arguments after it: the build tree's program by default.
  void set_command(std::vector<std::string> command) { command_ = std::move(command); }

  pid_t start(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The test program's own connections read a settings file of its own (PULSE_CLIENTCONFIG): a user's
    // start does not have it, and the program names its own.
    env.erase("PULSE_CLIENTCONFIG");
    env["QUELLMARK_DATA_DIR"] = (root_ / "data").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : env)
      if (v) env_text.push_back(k + "=" + *v);
    args.insert(args.begin(), command_.begin(), command_.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  // The exit code, or absent when the process is still running after `limit`.
  std::optional<int> wait(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return std::nullopt;
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string log_text() const { return read_text(log()); }
  bool log_has(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  bool started() const { return eventually([&] { return log_has("INFO  [Quellmark::controller]"); }); }

 private:
  std::filesystem::path root_;
  std::vector<std::string> command_{QM_APP_BINARY};
  std::vector<pid_t> children_;
};

}  // namespace qm_app::testing
