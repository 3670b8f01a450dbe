/*
 * Spawns a child with posix_spawn and tracks it through a pidfd, so waiting can use poll with a
 * timeout before waitpid reaps it. start builds argv and envp, can send standard output into a
 * pipe and sets the working folder. It returns a ChildProcess owning the pid, the pidfd and the
 * pipe's read end. wait_for and kill_and_wait store the exit code once the child is reaped, and
 * later calls return it without waiting again; take_output drains the pipe without blocking. The
 * object is move-only, and its destructor closes descriptors without signalling the process.
 */
#include "qm-app/platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qm-core/os_error.hpp"

extern char** environ;

namespace qm_app {

namespace {

// Calls pidfd_open directly through syscall; on failure it returns -1 and sets errno.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A child killed by SIGKILL (9) gives 128 + 9 = 137. Any status that is neither an exit nor a
// signal gives 255.
std::uint32_t exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(wait_status));
  return 255u;
}

}  // namespace

qm_core::Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& folder, bool own_session) {
  ChildOptions options;
  options.own_session = own_session;
  return start(program, args, folder, options);
}

qm_core::Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& folder, const ChildOptions& options) {
  // `owned` keeps the strings alive through posix_spawn. argv pointers are taken only after it is
  // complete, and argv[0] is the program path.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Without an environment, envp holds only the terminating null and is unused; environ is passed
  // instead.
  std::vector<std::string> env_owned = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_owned) envp.push_back(e.data());
  envp.push_back(nullptr);

  int output[2] = {-1, -1};
  // Both ends are close-on-exec. The write end reaches the child only as standard output through
  // dup2, which gives the duplicate no close-on-exec flag.
  if (options.capture_output && ::pipe2(output, O_CLOEXEC) != 0) return qm_core::fail(qm_core::io_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes folder before exec; the parent's working folder is untouched.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (options.capture_output) posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                               options.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed at once. Reads then see end of file once every
  // holder of the child's standard output has closed it.
  if (output[1] >= 0) ::close(output[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    if (output[0] >= 0) ::close(output[0]);
    return qm_core::fail(qm_core::io_error_text(rc));
  }

  const int pidfd = open_pidfd(pid);
  // Without a pidfd the child cannot be waited on here, so it is killed and reaped rather than
  // left untracked. errno is saved first because kill and waitpid may overwrite it.
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    if (output[0] >= 0) ::close(output[0]);
    return qm_core::fail(qm_core::io_error_text(e));
  }
  return ChildProcess(pid, pidfd, output[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), output_(other.output_), exit_code_(other.exit_code_) {
  // The moved-from object holds -1, so its destructor closes nothing and kill_and_wait does not
  // signal.
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.output_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Before taking the other object's descriptors, this object's own are closed; its own process
    // is left running.
    if (pidfd_ >= 0) ::close(pidfd_);
    if (output_ >= 0) ::close(output_);
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    output_ = other.output_;
    exit_code_ = other.exit_code_;
    other.pid_ = -1;
    other.pidfd_ = -1;
    other.output_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (output_ >= 0) ::close(output_);
}

std::string ChildProcess::take_output(std::size_t limit) {
  std::string out;
  if (output_ < 0) return out;
  char buffer[1024];
  while (out.size() < limit) {
    pollfd p{output_, POLLIN, 0};
    // A zero timeout makes each round non-blocking. POLLHUP is included so that end of file reads
    // 0 and ends the loop. Each read is capped at the buffer and at what is left of `limit`, so
    // limit 4096 takes up to four 1024-byte reads.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    const ssize_t n = ::read(output_, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

qm_core::Result<std::optional<std::uint32_t>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  // A moved-from object has no pidfd and reports ECHILD.
  if (pidfd_ < 0) return qm_core::fail(qm_core::io_error_text(ECHILD));
  auto left = limit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{pidfd_, POLLIN, 0};
    // After an interrupted poll, the wait is recomputed from the deadline. A time already past
    // clamps to 0 for one last non-blocking check.
    const int wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        continue;
      }
      return qm_core::fail(qm_core::io_error_text(errno));
    }
    // A timeout is a success holding an empty optional, unlike an error.
    if (n == 0) return std::optional<std::uint32_t>{};
    break;
  }
  int status = 0;
  // The pidfd became readable because the child ended, so waitpid only reaps it.
  if (::waitpid(pid_, &status, 0) < 0) return qm_core::fail(qm_core::io_error_text(errno));
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

void ChildProcess::kill_and_wait() {
  // Does nothing after the child was reaped or when this object was moved from. A failed waitpid
  // leaves exit_code_ empty.
  if (exit_code_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) >= 0) exit_code_ = exit_code_of(status);
}

}  // namespace qm_app
