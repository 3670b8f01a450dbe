/*
 * Keeps one running copy per user. claim_instance takes an exclusive flock on a lock file in a
 * private folder. When it gets the lock, it binds a listening unix socket beside the lock and
 * returns an InstanceServer. When the lock is already held, it sends this start's arguments and
 * working folder over that socket, retrying while nothing listens. On the running side, accept_one
 * checks the peer's user id, reads until the client shuts down its writing side, decodes the
 * message and answers with one acknowledgement byte, which the client waits for before it reports
 * Taken. Both sides share the wire format of encode_second_start and decode_second_start and the
 * io timeout.
 */
#include "qm-app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "qm-app/platform/private_folder.hpp"
#include "qm-core/log.hpp"
#include "qm-core/os_error.hpp"

namespace qm_app {
namespace {

// Every message starts with this prefix; decode refuses bytes that do not, before any length is
// read.
constexpr std::string_view magic = "QMI1";
// The single byte the server sends back after a message decodes; the client compares the one byte
// it receives with it.
constexpr char ack = 'K';
constexpr std::string_view log_target = "Quellmark::app";

// Appends v least significant byte first: 0x00000102 becomes the bytes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Cursor over the unread rest of a message; each take consumes bytes from the front only when it
// succeeds.
struct Reader {
  std::string_view bytes;
  bool take_u32(std::uint32_t& v) {
    if (bytes.size() < 4) return false;
    v = 0;
    // Each byte goes through unsigned char first, so a byte of 0x80 or above is not sign-extended
    // into the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    bytes.remove_prefix(4);
    return true;
  }
  bool take_text(std::string& text) {
    std::uint32_t n = 0;
    // A declared length larger than what remains fails instead of reading past the end; a length
    // of zero gives an empty text.
    if (!take_u32(n) || bytes.size() < n) return false;
    text.assign(bytes.substr(0, n));
    bytes.remove_prefix(n);
    return true;
  }
};

// The path must fit together with its terminating null, so a path as long as sun_path or longer
// fails rather than being cut short.
qm_core::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return qm_core::fail(fmt::format("socket path too long: {}", text));
  // Copies size + 1 bytes so that the null terminator comes along.
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The user id of the process at the other end of a connected unix socket.
qm_core::Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED reports the credentials the peer had when it connected, so the check does not rest
  // on anything the peer sends.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return qm_core::fail(qm_core::io_error_text(errno));
  return cred.uid;
}

// Accepts only a peer running under this process's effective user id; any other peer, or a failure
// to read the credentials, is an error.
qm_core::Status check_peer(int fd) {
  auto uid = peer_uid(fd);
  if (!uid) return qm_core::fail(uid.error());
  if (*uid != geteuid()) return qm_core::fail(fmt::format("refused a peer of user id {}", *uid));
  return {};
}

// Turns the millisecond timeout into a timeval: 2000 ms gives 2 seconds and 0 microseconds. The
// limits bound each blocking send and recv, not the whole exchange.
void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = instance_io_timeout.count() / 1000;
  tv.tv_usec = static_cast<long>((instance_io_timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

qm_core::Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. A
    // partial send just advances the view and loops.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qm_core::fail(qm_core::io_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until the peer shuts down its side, within the size limit and the time limit.
qm_core::Result<std::string> receive_message(int fd) {
  std::string bytes;
  // One deadline covers the whole message: each poll waits only for the time left, so many small
  // pieces cannot stretch the read past instance_io_timeout.
  auto deadline = std::chrono::steady_clock::now() + instance_io_timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return qm_core::fail("the message did not arrive in time");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return qm_core::fail(qm_core::io_error_text(errno));
    if (ready == 0) return qm_core::fail("the message did not arrive in time");
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // EAGAIN can come from the receive timeout set by set_timeouts; the loop returns to poll,
    // which rechecks the deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return qm_core::fail(qm_core::io_error_text(errno));
    // End of stream means the peer shut down its writing side, which is how a client marks the end
    // of its message.
    if (n == 0) return bytes;
    // Checked before appending, so the buffer never grows past max_instance_message.
    if (bytes.size() + static_cast<std::size_t>(n) > max_instance_message) return qm_core::fail("the message is too large");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The layout is magic, argument count, then each argument's length and bytes, then the working
// folder's length and bytes. For args {"-a"} and cwd "/", that is 4 + 4 + 4 + 2 + 4 + 1 = 19
// bytes.
std::string encode_second_start(const SecondStart& start) {
  std::string out(magic);
  put_u32(out, static_cast<std::uint32_t>(start.args.size()));
  for (const auto& a : start.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(start.cwd.size()));
  out += start.cwd;
  return out;
}

// Checks in order: the total size, the magic, the argument count against max_instance_args before
// any allocation, each length against the bytes left, and finally that nothing trails the working
// folder.
qm_core::Result<SecondStart> decode_second_start(std::string_view bytes) {
  if (bytes.size() > max_instance_message) return qm_core::fail("the message is too large");
  if (!bytes.starts_with(magic)) return qm_core::fail("not a second-start message");
  Reader r{bytes.substr(magic.size())};
  std::uint32_t count = 0;
  if (!r.take_u32(count)) return qm_core::fail("malformed second-start message");
  if (count > max_instance_args) return qm_core::fail("too many arguments");
  SecondStart start;
  // The count has been bounded above, so even a forged count allocates at most max_instance_args
  // strings.
  start.args.resize(count);
  for (auto& a : start.args)
    if (!r.take_text(a)) return qm_core::fail("malformed second-start message");
  if (!r.take_text(start.cwd) || !r.bytes.empty()) return qm_core::fail("malformed second-start message");
  return start;
}

// lstat rather than stat, so a symbolic link is seen and refused instead of followed. The mode
// bits 077 are the group and other permissions; any of them set refuses the folder.
qm_core::Status check_private_dir(const std::filesystem::path& path, unsigned uid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return qm_core::fail(fmt::format("{}: {}", path.string(), qm_core::io_error_text(errno)));
  if (S_ISLNK(st.st_mode)) return qm_core::fail(fmt::format("{} is a link", path.string()));
  if (!S_ISDIR(st.st_mode)) return qm_core::fail(fmt::format("{} is not a folder", path.string()));
  if (st.st_uid != uid) return qm_core::fail(fmt::format("{} belongs to user id {}", path.string(), st.st_uid));
  if ((st.st_mode & 077) != 0) return qm_core::fail(fmt::format("{} is open to other users", path.string()));
  return {};
}

// Prefers XDG_RUNTIME_DIR only when it is set, absolute and passes check_private_dir. Otherwise it
// falls back to a quellmark folder under cache_home, which is created and then checked the same
// way.
qm_core::Result<std::filesystem::path> instance_dir(const EnvLookup& env) {
  const unsigned uid = geteuid();
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    if (check_private_dir(*runtime, uid)) return std::filesystem::path(*runtime);
  }
  // Never a name of our choosing in a shared folder: another user could take it first.
  auto cache = cache_home(env);
  if (!cache) {
    return qm_core::fail("no private folder for the running copy's lock: neither XDG_RUNTIME_DIR nor HOME is set");
  }
  std::filesystem::path dir = *cache / "quellmark";
  if (auto made = create_private_folders(dir); !made) {
    return qm_core::fail(fmt::format("{}: {}", dir.string(), made.error()));
  }
  if (auto ok = check_private_dir(dir, uid); !ok) return qm_core::fail(ok.error());
  return dir;
}

InstanceServer::InstanceServer(FileHandle lock, FileHandle listener, std::filesystem::path socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}

InstanceServer::~InstanceServer() {
  // Only the holder of the lock removes the socket; a moved-from object holds nothing.
  if (listener_.fd() >= 0 && lock_.fd() >= 0) ::unlink(socket_path_.c_str());
}

// A signal interrupting poll restarts the wait with the full limit. An error or a timeout yields
// false.
bool InstanceServer::wait_for_client(std::chrono::milliseconds limit) const {
  pollfd p{listener_.fd(), POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

std::optional<qm_core::Result<SecondStart>> InstanceServer::accept_one() {
  // The listener is non-blocking, so with nothing queued accept4 fails with EAGAIN and the caller
  // gets an empty optional rather than an error.
  int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return qm_core::Result<SecondStart>(qm_core::fail(qm_core::io_error_text(errno)));
  }
  // Owns the connection from here on, so every early return closes it.
  FileHandle conn(fd);
  if (auto ok = check_peer(fd); !ok) return qm_core::Result<SecondStart>(qm_core::fail(ok.error()));
  set_timeouts(fd);
  auto bytes = receive_message(fd);
  if (!bytes) return qm_core::Result<SecondStart>(qm_core::fail(bytes.error()));
  auto start = decode_second_start(*bytes);
  // The acknowledgement goes only to a message that decoded. Its send result is dropped; a client
  // that misses the byte reports NoAnswer.
  if (start) (void)send_all(fd, std::string_view(&ack, 1));
  return start;
}

namespace {

SendResult not_taken(SendOutcome outcome, std::string error) { return {outcome, std::move(error)}; }

// Connects without blocking past the limit. A listener whose queue is full answers EAGAIN at once; one
// that is not there, ENOENT or ECONNREFUSED: all of these may be tried again.
SendResult connect_within(int fd, const sockaddr_un& addr, std::chrono::milliseconds limit) {
  // The socket is non-blocking only for the connect, so a listener that is slow to accept cannot
  // stall past the limit; the original flags are restored once connected.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  while (rc != 0 && errno == EINTR);
  // Any immediate failure other than EINPROGRESS counts as NotListening, which claim_instance may
  // try again.
  if (rc != 0 && errno != EINPROGRESS) return not_taken(SendOutcome::NotListening, qm_core::io_error_text(errno));
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return not_taken(SendOutcome::NotListening, "the running copy did not accept the connection in time");
    int error = 0;
    socklen_t len = sizeof(error);
    // Once poll reports the socket writable, SO_ERROR holds the outcome of the pending connect;
    // zero means it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) return not_taken(SendOutcome::NotListening, qm_core::io_error_text(error));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {SendOutcome::Taken, {}};
}

}  // namespace

SendResult send_second_start(const std::filesystem::path& socket_path, const SecondStart& start,
                             std::chrono::milliseconds connect_limit) {
  auto addr = socket_address(socket_path);
  // Failures before connecting end as NoAnswer, which claim_instance does not retry: a path that
  // is too long will not fit on a later attempt either.
  if (!addr) return not_taken(SendOutcome::NoAnswer, addr.error());
  std::string bytes = encode_second_start(start);
  if (bytes.size() > max_instance_message) return not_taken(SendOutcome::NoAnswer, "the message is too large");
  FileHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return not_taken(SendOutcome::NoAnswer, qm_core::io_error_text(errno));
  if (auto connected = connect_within(sock.fd(), *addr, connect_limit); connected.outcome != SendOutcome::Taken)
    return connected;
  // From here on the running copy may have the message: a failure is final.
  if (auto ok = check_peer(sock.fd()); !ok) return not_taken(SendOutcome::NoAnswer, ok.error());
  set_timeouts(sock.fd());
  if (auto ok = send_all(sock.fd(), bytes); !ok) return not_taken(SendOutcome::NoAnswer, ok.error());
  ::shutdown(sock.fd(), SHUT_WR);
  // The writing side was shut down just above, so the server's recv sees end of stream and stops
  // reading. The reply must then be exactly one byte equal to ack.
  char reply = 0;
  ssize_t n;
  do n = ::recv(sock.fd(), &reply, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1 || reply != ack) return not_taken(SendOutcome::NoAnswer, "the running copy did not take the message");
  return {SendOutcome::Taken, {}};
}

// Holding the lock is what makes a process the running copy. The socket path is checked to fit an
// address before the lock file is opened.
qm_core::Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, const SecondStart& start) {
  std::filesystem::path lock_path = dir / "quellmark.lock";
  std::filesystem::path socket_path = dir / "quellmark.sock";
  if (auto addr = socket_address(socket_path); !addr) return qm_core::fail(addr.error());
  // O_NOFOLLOW refuses to open through a symbolic link placed at the lock's path; a new file gets
  // mode 0600.
  FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.fd() < 0) return qm_core::fail(fmt::format("{}: {}", lock_path.string(), qm_core::io_error_text(errno)));

  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock lasts as
  // long as this descriptor stays open, and the InstanceServer keeps it open.
  if (::flock(lock.fd(), LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path.c_str());
    // The unlink above removes a socket file left by an earlier copy, since bind fails on an
    // existing path; holding the lock means no live copy uses that file.
    FileHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd() < 0) return qm_core::fail(qm_core::io_error_text(errno));
    auto addr = socket_address(socket_path);
    // A umask of 077 while binding leaves the socket file open to its owner only. errno is saved
    // before umask is restored.
    mode_t old_mask = ::umask(077);
    int bound = ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return qm_core::fail(fmt::format("{}: {}", socket_path.string(), qm_core::io_error_text(bind_errno)));
    // Room for 8 waiting connections; a client that finds the queue full gets EAGAIN, counts it as
    // NotListening and tries again.
    if (::listen(listener.fd(), 8) != 0) return qm_core::fail(qm_core::io_error_text(errno));
    return InstanceClaim(std::in_place_type<InstanceServer>, std::move(lock), std::move(listener), socket_path);
  }
  // Any error other than the lock being held is a failure of the lock file itself.
  if (errno != EWOULDBLOCK) return qm_core::fail(fmt::format("{}: {}", lock_path.string(), qm_core::io_error_text(errno)));

  // Another copy holds the lock; it may still be setting up its socket. Only attempts that could not
  // reach it are repeated, and none after the patience has run out.
  auto deadline = std::chrono::steady_clock::now() + instance_connect_patience;
  // Each attempt gets the time left as its connect limit, at least 1 ms, so poll never gets zero
  // or a negative wait.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto sent = send_second_start(socket_path, start, std::max(left, std::chrono::milliseconds(1)));
    if (sent.outcome == SendOutcome::Taken) return InstanceClaim(HandedOver{});
    // NoAnswer is final because the message may already have reached the running copy.
    // NotListening is retried every 100 ms until the deadline.
    if (sent.outcome == SendOutcome::NoAnswer || std::chrono::steady_clock::now() >= deadline)
      return InstanceClaim(RunningCopyUnreachable{sent.error});
    qm_core::log::debug(log_target, "Waiting for the running copy: {}", sent.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qm_app
