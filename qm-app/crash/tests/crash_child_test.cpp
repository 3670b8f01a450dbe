// The crash handling of a whole program: `crash-child` fails on purpose in a child process, and the
// files it leaves are checked here, with the program's own reader and, where installed, a debugger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "minidump_reader.hpp"
#include "qm-app/crash/crash_files.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::read_minidump;
using testing::read_text;
using testing::TestFolder;

// The child's environment carries this value; the fault test searches every byte of each dump for
// it to show that no environment block was written.
constexpr const char* kSecret = "https://hooks.example/secret-token-4b1d";

// The end of a child as decoded from its wait status. A child that ended by a signal keeps
// exit_code at -1, and one that exited keeps signal at 0.
struct ChildEnd {
  pid_t pid = 0;
  int signal = 0;     // the signal that ended it, or 0
  int exit_code = -1;  // its exit code when it exited
};

// `errors`, when given, receives the child's standard error.
ChildEnd run_child(const std::string& mode, const fs::path& crashes, const fs::path& errors = {}) {
  // Every string is built before fork, so the child only calls setrlimit, open, dup2, execve and
  // _exit, and does not allocate in a copy of a process whose other threads may hold the
  // allocator's lock.
  const std::string program = QM_CRASH_CHILD;
  const std::string folder = crashes.string();
  const std::string secret = std::string("QUELLMARK_FEEDBACK_URL=") + kSecret;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A zero core limit means dying by the signal leaves no core file, whatever the machine's core
    // settings are.
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (!errors.empty()) {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Code 126 marks a failed redirect of standard error, which keeps it apart from 127, a
      // failed execve.
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    }
    const char* argv[] = {program.c_str(), mode.c_str(), folder.c_str(), nullptr};
    // This is the child's whole environment: the value to look for and leak detection turned off,
    // so a leak report at exit cannot change the exit code the tests check.
    const char* envp[] = {secret.c_str(), "ASAN_OPTIONS=detect_leaks=0", nullptr};
    ::execve(program.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ChildEnd end;
  end.pid = pid;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  return end;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // The names are sorted so tests can index them: "crash-..." sorts before "panic-...", so a dump
  // comes first, ahead of the panic texts.
  for (const auto& f : list_crash_dumps_in(dir)) names.push_back(f.path.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the debugger on a dump; its exit code and everything it printed.
std::pair<int, std::string> debugger(const fs::path& dump) {
  // -b runs batch mode, ending after the -o commands, and 2>&1 folds the debugger's errors into
  // the captured text.
  const std::string command =
      "lldb-16 -b -c '" + dump.string() + "' -o 'thread list' -o bt 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // pclose gives the shell's wait status; a debugger ended by a signal reports -1.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// `command -v` exits 0 only when the name resolves, so this checks the debugger is installed
// without running it.
bool have_debugger() { return std::system("command -v lldb-16 >/dev/null 2>&1") == 0; }

struct FaultCase {
  const char* mode;
  int signal;
  const char* frame;  // a function the faulting thread's stack shows
};

// Each mode must end by its own signal and leave exactly one dump, named crash-...-PID.dmp and
// readable and writable by the owner alone.
TEST(CrashChild, FaultsLeaveADumpAndEndByTheirSignal) {
  const FaultCase cases[] = {
      {"segv-thread", SIGSEGV, "write_through_null"},
      {"segv-main", SIGSEGV, "write_through_null"},
      {"overflow", SIGSEGV, "recurse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TestFolder dir;
    const auto end = run_child(c.mode, dir.path());
    EXPECT_EQ(end.signal, c.signal);
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const auto dump_path = dir / names[0];
    EXPECT_TRUE(names[0].starts_with("crash-")) << names[0];
    EXPECT_TRUE(names[0].ends_with("-" + std::to_string(end.pid) + ".dmp")) << names[0];
    EXPECT_EQ(fs::status(dump_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const auto bytes = read_text(dump_path);
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << "the environment went into the dump";
    const auto dump = read_minidump(bytes);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->pid, static_cast<std::uint32_t>(end.pid));
    ASSERT_TRUE(dump->exception);
    EXPECT_EQ(dump->exception->code, static_cast<std::uint32_t>(c.signal));
    const bool on_main = std::string(c.mode) == "segv-main";
    // On Linux the main thread's id equals the process id, so the faulting thread's id matches the
    // pid only in segv-main.
    EXPECT_EQ(dump->exception->thread_id == static_cast<std::uint32_t>(end.pid), on_main);
    EXPECT_GE(dump->threads.size(), 2u);  // the writer at least beside the faulting thread

    // A missing debugger only skips the debugger checks for this case; continue lets the remaining
    // cases still run their own checks.
    if (!have_debugger()) continue;
    const auto [code, out] = debugger(dump_path);
    EXPECT_EQ(code, 0) << out;
    // The faulting thread is the one stopped by the signal.
    const auto stopped = "tid = " + std::to_string(dump->exception->thread_id) + ", ";
    const auto line_at = out.find(stopped);
    ASSERT_NE(line_at, std::string::npos) << out;
    const auto line = out.substr(line_at, out.find('\n', line_at) - line_at);
    EXPECT_NE(line.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
    // lldb names a frame module`function; the functions sit in an anonymous namespace in
    // crash_child.cpp.
    EXPECT_NE(out.find(std::string("crash-child`") + "(anonymous namespace)::" + c.frame), std::string::npos) << out;
    EXPECT_NE(out.find("crash_child.cpp:"), std::string::npos) << out;
  }
}

// A fatal failure ends by SIGABRT and leaves a panic dump, which sorts first, and a panic text.
// The dump has no exception stream because no signal was involved.
TEST(CrashChild, FatalWritesItsTextAndOnePanicDump) {
  TestFolder dir;
  const auto end = run_child("fatal", dir.path());
  EXPECT_EQ(end.signal, SIGABRT);
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  const std::string panic_dump = names[0];
  EXPECT_TRUE(panic_dump.starts_with("crash-") && panic_dump.ends_with("-" + std::to_string(end.pid) + "-panic.dmp"))
      << panic_dump;
  EXPECT_TRUE(names[1].starts_with("panic-")) << names[1];
  const auto text = read_text(dir / names[1]);
  EXPECT_NE(text.find("\nthread: qm-controller\npanicked at "), std::string::npos) << text;
  EXPECT_NE(text.find("crash_child.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(":\nthe plan lost its engine\n\nbacktrace:\n"), std::string::npos) << text;

  const auto dump = read_minidump(read_text(dir / panic_dump));
  ASSERT_TRUE(dump);
  EXPECT_FALSE(dump->exception);
  // This allows for the main thread waiting in join, the failing qm-controller thread and the dump
  // writer.
  EXPECT_GE(dump->threads.size(), 3u);

  if (!have_debugger()) GTEST_SKIP() << "lldb-16 is not installed";
  const auto [code, out] = debugger(dir / panic_dump);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("stop reason = signal"), std::string::npos) << out;
  // The failing thread's stack shows where the dump was asked for, since no signal stopped it.
  EXPECT_NE(out.find("request_failure_dump"), std::string::npos) << out;
}

TEST(CrashChild, AFatalWhileTheFirstFailuresDumpIsWrittenLetsItFinish) {
  // The second failure must come while the dump is being written; on a busy machine its thread may not run
  // in that window at all, and then the run showed nothing and is made again.
  TestFolder dir;
  const fs::path crashes = dir / "crashes";
  ChildEnd end;
  // There are at most ten runs; if none shows the second failure, the last run's result is checked
  // anyway.
  for (int attempt = 0; attempt < 10; ++attempt) {
    fs::remove_all(crashes);
    fs::create_directories(crashes);
    end = run_child("two-fatals", crashes, dir / "stderr");
    // The second failure's message reaches standard error only after its thread saw the .dmp.tmp
    // file, so the overlap happened.
    if (read_text(dir / "stderr").find("fatal: the second failure") != std::string::npos) break;
  }
  EXPECT_EQ(end.signal, SIGABRT);
  std::vector<std::string> all;
  for (const auto& entry : fs::directory_iterator(crashes)) all.push_back(entry.path().filename().string());
  std::sort(all.begin(), all.end());
  // There is one panic dump and two texts: the second failure gets a text but no dump of its own.
  ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(all);
  EXPECT_TRUE(all[0].ends_with("-" + std::to_string(end.pid) + "-panic.dmp")) << all[0];
  EXPECT_TRUE(all[1].starts_with("panic-") && all[2].starts_with("panic-")) << all[1] << " " << all[2];
  // The dump still parses, so the second failure's exit let the first dump finish instead of
  // cutting it short.
  EXPECT_TRUE(read_minidump(read_text(crashes / all[0])));
}

// With report_failure the program goes on to exit 0. Only the first failure asks for a dump, and
// each failure writes a text.
TEST(CrashChild, FailuresThatDoNotEndTheProgramDumpOnce) {
  TestFolder dir, elsewhere;
  const auto end = run_child("failures", dir.path(), elsewhere / "stderr");
  EXPECT_EQ(end.exit_code, 0);
  // The default report on standard error follows each one, message included.
  const auto errors = read_text(elsewhere / "stderr");
  EXPECT_TRUE(errors.starts_with("thread 'main' panicked at ")) << errors;
  EXPECT_NE(errors.find("crash_child.cpp:"), std::string::npos) << errors;
  EXPECT_NE(errors.find(":\nfirst\nthread 'main' panicked at "), std::string::npos) << errors;
  EXPECT_TRUE(errors.ends_with(":\nsecond\n")) << errors;
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].ends_with("-panic.dmp")) << names[0];
  EXPECT_TRUE(names[1].starts_with("panic-")) << names[1];
  EXPECT_TRUE(names[2].starts_with("panic-")) << names[2];
  // The two texts are joined because their order after sorting does not say which failure each
  // holds.
  const auto first = read_text(dir / names[1]) + read_text(dir / names[2]);
  EXPECT_NE(first.find("\nthread: main\n"), std::string::npos) << first;
}

// With the crashes folder missing, nothing is created, not even the folder, and the fault's signal
// still ends the child.
TEST(CrashChild, WithoutTheFolderNothingIsLeftAndTheSignalStillEndsIt) {
  TestFolder dir;
  const auto end = run_child("segv-thread", dir / "crashes");
  EXPECT_EQ(end.signal, SIGSEGV);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CrashChild, DebuggerRejectsACutDump) {
  if (!have_debugger()) GTEST_SKIP() << "lldb-16 is not installed";
  TestFolder dir;
  run_child("segv-thread", dir.path());
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // A third of the file is kept; lldb must exit with 1 and name the early end of file.
  fs::resize_file(dir / names[0], fs::file_size(dir / names[0]) / 3);
  const auto [code, out] = debugger(dir / names[0]);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("Unexpected EOF"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm_app
