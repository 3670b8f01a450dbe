#pragma once
// Starting another program and waiting for it with a limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_app {

// How a child starts beyond its program, arguments and folder.
struct ChildOptions {
  // A session of its own, so it outlives this program and its terminal.
  bool own_session = false;
  // Its whole environment ("NAME=value" entries); this program's own when absent.
  std::optional<std::vector<std::string>> environment;
  // Its standard output goes into a pipe that `take_output` reads.
  bool capture_output = false;
};

class ChildProcess {
 public:
  // Starts `program` (an absolute path, not looked up in PATH) with the arguments, in `folder`; with
  // `own_session` it leads a session of its own, so it outlives this program and its terminal. The error is
  // the I/O error text of the failed start.
  static qm_core::Result<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::filesystem::path& folder, bool own_session = false);
  static qm_core::Result<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::filesystem::path& folder, const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A process that has not been waited for is left running.
  ~ChildProcess();

  int pid() const { return pid_; }

  // Waits at most `limit` for the process to end. Nothing while it still runs; otherwise its exit code (for a
  // process ended by a signal, 128 plus the signal number). The error is the I/O error text of the wait.
  qm_core::Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds limit);

  // Ends the process (SIGKILL) and reaps it.
  void kill_and_wait();

  // What the process has written to its captured standard output so far (at most `limit` bytes), without
  // waiting; empty when nothing was captured.
  std::string take_output(std::size_t limit = 4096);

 private:
  ChildProcess(int pid, int pidfd, int output) : pid_(pid), pidfd_(pidfd), output_(output) {}
  int pid_ = -1;
  int pidfd_ = -1;
  int output_ = -1;
  std::optional<std::uint32_t> exit_code_;
};

}  // namespace qm_app
