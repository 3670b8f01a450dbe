/*
 * Tests the single-instance machinery. That covers encoding a second start's arguments and working
 * folder, choosing a private folder for the socket, claiming the instance so the first start
 * serves and later ones hand over, and the refusals: malformed, oversized or silent messages, a
 * copy that does not answer, a full queue and a peer of another user. Tests that need another user
 * run only as root and fork children that switch to other_uid. A test that could hang runs the
 * claim in a child under a time limit.
 */
#include "qm-app/shell/single_instance.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>


namespace qm_app {
namespace {

// A fresh folder with a short path in /tmp: socket paths are limited to 107 bytes, and another user
// must be able to reach it.
class TestFolder {
 public:
  TestFolder() {
    char name[] = "/tmp/qm-instance-XXXXXX";
    // mkdtemp replaces the XXXXXX in `name` and creates the folder with mode 0700.
    path_ = ::mkdtemp(name);
  }
  ~TestFolder() {
    // Errors are ignored so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The id that the root-only tests switch to; the refusal messages are expected to name it.
constexpr uid_t other_uid = 65534;

// A lookup that answers only XDG_RUNTIME_DIR and HOME; an empty optional stands for an unset
// variable.
EnvLookup env_with(std::optional<std::string> runtime, std::optional<std::string> home = std::nullopt) {
  return [runtime, home](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return runtime;
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

// Serves `server` on a thread until `count` messages (or refusals) were taken.
std::vector<qm_core::Result<SecondStart>> serve(InstanceServer& server, int count) {
  std::vector<qm_core::Result<SecondStart>> taken;
  // accept_one gives nothing while no client waits, so this polls every 5 ms. It never returns if
  // fewer than `count` clients arrive, so callers start exactly as many.
  while (static_cast<int>(taken.size()) < count) {
    if (auto one = server.accept_one()) taken.push_back(std::move(*one));
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return taken;
}

TEST(SingleInstance, MessagesRoundTripAndMalformedOnesAreRefused) {
  // Empty, ordinary and unusual arguments, including an embedded NUL, must come back equal, so the
  // encoding cannot rely on terminators.
  const SecondStart starts[] = {
      {{}, ""},
      {{"/usr/bin/quellmark", "--background"}, "/home/user"},
      {{"", "ä ö ü", std::string("a\0b", 3)}, "/"},
  };
  for (const auto& start : starts) {
    auto back = decode_second_start(encode_second_start(start));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, start);
  }
  std::string good = encode_second_start({{"x"}, "/"});
  // Empty input, a different leading tag, one byte short, one byte extra, two hand-made byte
  // strings after the tag, one argument over max_instance_args, and an argument whose length alone
  // reaches max_instance_message.
  const std::string bad[] = {
      "",
      "QMI2" + good.substr(4),
      good.substr(0, good.size() - 1),
      good + "!",
      std::string("QMI1\xff\xff\xff\x7f", 8),
      std::string("QMI1\x01\x00\x00\x00\xff\xff\x00\x00x", 13),
      encode_second_start({std::vector<std::string>(max_instance_args + 1, "a"), "/"}),
      encode_second_start({{std::string(max_instance_message, 'a')}, "/"}),
  };
  for (const auto& bytes : bad) EXPECT_FALSE(decode_second_start(bytes).has_value()) << bytes.size();
}

TEST(SingleInstance, OnlyAPrivateFolderOfOurOwnIsUsed) {
  TestFolder folder;
  const uid_t me = geteuid();
  // The mode is set with chmod after creation so the umask does not decide it.
  auto make = [&](const char* name, mode_t mode) {
    auto p = folder.path() / name;
    std::filesystem::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  auto good = make("good", 0700);
  auto open = make("open", 0755);
  auto link = folder.path() / "link";
  std::filesystem::create_directory_symlink(good, link);
  auto file = folder.path() / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::filesystem::path path;
    bool ok;
  };
  // Only the real 0700 folder passes; group or other bits, a symlink to the good folder, a plain
  // file and a missing path are all refused.
  const Case cases[] = {{good, true}, {open, false}, {link, false}, {file, false}, {folder.path() / "none", false}};
  for (const auto& c : cases) EXPECT_EQ(check_private_dir(c.path, me).has_value(), c.ok) << c.path;
  // The right folder is still refused when the expected owner id differs.
  EXPECT_FALSE(check_private_dir(good, me + 1).has_value());

  EXPECT_EQ(instance_dir(env_with(good.string())).value(), good);
  // Unusable runtime folders fall back to a private folder in the user's own cache folder.
  const auto home = folder.path() / "home";
  // Unset, open, symlinked and relative runtime folders each lead to home/.cache/quellmark, which
  // must be created private.
  for (auto runtime : {std::optional<std::string>{}, std::optional<std::string>{open.string()},
                       std::optional<std::string>{link.string()}, std::optional<std::string>{"relative"}}) {
    auto dir = instance_dir(env_with(runtime, home.string()));
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, home / ".cache" / "quellmark");
    EXPECT_TRUE(check_private_dir(*dir, me).has_value());
  }
  // Neither variable set gives an error rather than a shared location.
  EXPECT_FALSE(instance_dir(env_with(std::nullopt)).has_value());  // no home: no folder anyone else could name
}

// Another user who makes the folder a shared temporary folder would give first cannot stop the program.
TEST(SingleInstance, AnotherUsersFolderInTheTemporaryFolderDoesNotMatter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  TestFolder folder;
  const auto temp = folder.path() / "tmp";
  // A folder named for our own user id but owned by other_uid, inside the TMPDIR this test sets.
  const auto taken = temp / ("quellmark-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(taken);
  ASSERT_EQ(::chown(taken.c_str(), other_uid, other_uid), 0);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", temp.c_str(), 1);
  auto dir = instance_dir(env_with(std::nullopt, (folder.path() / "home").string()));
  // TMPDIR is restored before any assertion, so a failing assertion cannot leave the process
  // environment changed.
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, folder.path() / "home" / ".cache" / "quellmark");
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  TestFolder folder;
  // The first claim in an empty folder serves, creating quellmark.sock.
  auto first = claim_instance(folder.path(), {{"quellmark"}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<InstanceServer>(*first));
  auto& server = std::get<InstanceServer>(*first);
  struct stat st{};
  ASSERT_EQ(::stat((folder.path() / "quellmark.sock").c_str(), &st), 0);
  // The socket must carry no group or other permission bits.
  EXPECT_EQ(st.st_mode & 077, 0u);

  SecondStart second{{"quellmark", "--background"}, "/tmp"};
  std::vector<qm_core::Result<SecondStart>> taken;
  // The second claim waits for the first copy to take its message, so the server has to run at the
  // same time.
  std::thread t([&] { taken = serve(server, 1); });
  auto claim = claim_instance(folder.path(), second);
  t.join();
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  ASSERT_EQ(taken.size(), 1u);
  ASSERT_TRUE(taken[0].has_value()) << taken[0].error();
  EXPECT_EQ(*taken[0], second);
  // After the one handover no further client is waiting.
  EXPECT_FALSE(server.accept_one().has_value());
}

// A running copy that holds the lock and the socket but does not read: the second start is told so
// after one attempt, and the copy is sent the message once, not once per attempt.
TEST(SingleInstance, ARunningCopyThatDoesNotAnswerIsSentTheMessageOnce) {
  TestFolder folder;
  auto first = claim_instance(folder.path(), {});
  ASSERT_TRUE(first.has_value());
  auto& server = std::get<InstanceServer>(*first);
  // The first copy never accepts during this claim, so the claim must give up and report the copy
  // as unreachable.
  auto claim = claim_instance(folder.path(), {{"quellmark"}, "/"});
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_TRUE(std::holds_alternative<RunningCopyUnreachable>(*claim));
  EXPECT_NE(std::get<RunningCopyUnreachable>(*claim).reason.find("did not take the message"), std::string::npos);
  // The message is still queued and is taken exactly once afterwards; a zero-length wait then
  // shows no repeat attempt is queued.
  auto taken = serve(server, 1);
  ASSERT_TRUE(taken[0].has_value()) << taken[0].error();
  EXPECT_FALSE(server.wait_for_client(std::chrono::milliseconds(0)));
}

int raw_connect(const std::filesystem::path& path);

// A running copy whose queue of waiting connections is full: the second start does not wait in
// `connect` for ever but ends, told that the copy cannot be reached. Run in a child, so a hang fails.
TEST(SingleInstance, AFullQueueOfWaitingConnectionsEndsTheSecondStart) {
  TestFolder folder;
  auto first = claim_instance(folder.path(), {});
  ASSERT_TRUE(first.has_value());
  std::vector<int> waiting;
  // Non-blocking connects nobody accepts fill the listen queue until one fails; if all 64 succeed,
  // the queue never filled.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder.path() / "quellmark.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  ASSERT_LT(waiting.size(), 64u) << "the queue never filled";
  // A blocking connect inside claim_instance would hang only the child. It exits 0 only when told
  // the copy is unreachable.
  pid_t child = ::fork();
  if (child == 0) {
    auto claim = claim_instance(folder.path(), {{"quellmark"}, "/"});
    ::_exit(claim && std::holds_alternative<RunningCopyUnreachable>(*claim) ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  // Up to 300 polls of 100 ms, 30 s in all; an overrunning child is killed and reaped.
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // The queued connections are closed before the assertions, which return early on failure.
  for (int fd : waiting) ::close(fd);
  ASSERT_TRUE(ended) << "the second start hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A blocking connect; gives -1 on failure, otherwise an fd the caller must close.
int raw_connect(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, OversizedAndLateMessagesAreRefused) {
  TestFolder folder;
  auto first = claim_instance(folder.path(), {});
  ASSERT_TRUE(first.has_value());
  auto& server = std::get<InstanceServer>(*first);
  auto socket_path = folder.path() / "quellmark.sock";

  std::thread big([&] {
    int fd = raw_connect(socket_path);
    // An argument 10 bytes over the limit makes the whole message too large. MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE, and the result is ignored.
    std::string bytes = encode_second_start({{std::string(max_instance_message + 10, 'a')}, "/"});
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  auto taken = serve(server, 1);
  big.join();
  ASSERT_FALSE(taken[0].has_value());
  EXPECT_NE(taken[0].error().find("too large"), std::string::npos) << taken[0].error();

  // A client that connects and sends nothing, kept open until served so the server meets silence
  // rather than a close.
  int silent = raw_connect(socket_path);
  ASSERT_GE(silent, 0);
  taken = serve(server, 1);
  ::close(silent);
  ASSERT_FALSE(taken[0].has_value());
  EXPECT_NE(taken[0].error().find("in time"), std::string::npos) << taken[0].error();
}

// Runs `body` in a child process as another user; answers the child's exit code.
int as_other_user(const std::function<int()>& body) {
  // Exit 90 means the user switch failed, and 99 that the child did not exit normally. The group
  // is set before the user because once the user id is dropped setgid is no longer permitted.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(SingleInstance, APeerOfAnotherUserIsRefusedOnBothSides) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestFolder folder;
  // An open folder, so the other user can reach the socket at all.
  auto open = folder.path() / "open";
  std::filesystem::create_directory(open);
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(open.c_str(), 0777);

  // Our copy serves; another user's client is refused and gets no acknowledgement.
  {
    auto first = claim_instance(open, {});
    ASSERT_TRUE(first.has_value()) << first.error();
    auto& server = std::get<InstanceServer>(*first);
    ::chmod((open / "quellmark.sock").c_str(), 0777);
    std::vector<qm_core::Result<SecondStart>> taken;
    std::thread t([&] { taken = serve(server, 1); });
    // The child reports 1 unless the server acknowledged the message.
    int code = as_other_user([&] { return send_second_start(open / "quellmark.sock", {{"--background"}, "/"}).outcome == SendOutcome::Taken ? 0 : 1; });
    t.join();
    EXPECT_EQ(code, 1);
    ASSERT_FALSE(taken[0].has_value());
    // The server's refusal names the peer's user id.
    EXPECT_NE(taken[0].error().find("user id 65534"), std::string::npos) << taken[0].error();
  }

  // Another user's listener: our client refuses to hand it anything.
  auto socket_path = open / "other.sock";
  // The child writes one byte after listening, so the parent connects only once the socket exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::atomic<bool> got_data{false};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) ::_exit(90);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) ::_exit(91);
    ::chmod(socket_path.c_str(), 0777);
    (void)!::write(ready[1], "r", 1);
    // The listener answers any connection with one byte. Its exit code is 3 if the client sent
    // arguments, 0 if the client closed first.
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    (void)!::send(conn, "K", 1, MSG_NOSIGNAL);
    ::_exit(n > 0 ? 3 : 0);  // 3: the client sent its arguments
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  // Our client must refuse the listener's owner before writing anything, which exit code 0
  // confirms.
  auto sent = send_second_start(socket_path, {{"--background"}, "/"});
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_NE(sent.outcome, SendOutcome::Taken);
  EXPECT_NE(sent.error.find("user id 65534"), std::string::npos) << sent.error;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace qm_app
