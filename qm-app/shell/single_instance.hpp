#pragma once
// One running copy per user. The first start takes an exclusive lock on "quellmark.lock" and listens
// on the socket "quellmark.sock" beside it; a later start finds the lock taken, hands its command-line
// arguments and working folder to the running copy over the socket and ends.
//
// The folder is $XDG_RUNTIME_DIR when it is a private folder of ours, else "quellmark" in the user's cache
// folder ($XDG_CACHE_HOME, else ~/.cache), created with mode 0700 and checked to be our own (not a link,
// owned by us, closed to others). Both ends check the peer's user id on the socket and refuse anyone else.
// A message is at most `max_instance_message` bytes and must arrive within `instance_io_timeout`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qm-app/platform/data_dir.hpp"
#include "qm-core/file_handle.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

inline constexpr std::size_t max_instance_message = 64 * 1024;
inline constexpr std::size_t max_instance_args = 256;
inline constexpr std::chrono::milliseconds instance_io_timeout{2000};
// How long a second start keeps trying to reach a first one that holds the lock but is not listening yet
// (or whose queue of waiting connections is full). Each attempt is bounded by it too.
inline constexpr std::chrono::milliseconds instance_connect_patience{5000};

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondStart&) const = default;
};

// The wire form: "QMI1", then the argument count, each argument and the working folder, every number a
// 32-bit little-endian length. `decode` refuses anything malformed or over the limits.
std::string encode_second_start(const SecondStart& start);
qm_core::Result<SecondStart> decode_second_start(std::string_view bytes);

// The private folder for the lock and the socket, created when it is the fallback folder.
qm_core::Result<std::filesystem::path> instance_dir(const EnvLookup& env);

// Whether `path` is a real folder (not a link), owned by `uid`, with no access for group or others.
qm_core::Status check_private_dir(const std::filesystem::path& path, unsigned uid);

// The running copy's end: holds the lock and the listening socket for the life of the object.
class InstanceServer {
 public:
  InstanceServer(FileHandle lock, FileHandle listener, std::filesystem::path socket_path);
  InstanceServer(InstanceServer&&) noexcept = default;
  InstanceServer& operator=(InstanceServer&&) noexcept = default;
  ~InstanceServer();

  // The listening socket (non-blocking), for the event loop to watch.
  int fd() const { return listener_.fd(); }

  // Takes one waiting connection: the message of a client of our own user id, or an error text (a
  // client of another user, a malformed, oversized or late message). Nothing waiting: absent. A silent
  // client holds the caller for up to `instance_io_timeout`, so the event loop's thread never calls it.
  std::optional<qm_core::Result<SecondStart>> accept_one();

  // Waits until a connection is waiting (true), or until the limit has passed (false).
  bool wait_for_client(std::chrono::milliseconds limit) const;

 private:
  FileHandle lock_;
  FileHandle listener_;
  std::filesystem::path socket_path_;
};

// What `claim_instance` found: this process is the first (it now serves), the running copy took the
// message (this process should end with code 0), or a copy holds the lock but did not take the message
// in time (stopped or hanging; this process should end without starting).
struct HandedOver {};
struct RunningCopyUnreachable {
  std::string reason;
};
using InstanceClaim = std::variant<InstanceServer, HandedOver, RunningCopyUnreachable>;

qm_core::Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, const SecondStart& start);

// How a client's attempt ended.
enum class SendOutcome : std::uint8_t {
  Taken,        // the running copy acknowledged the message
  NotListening, // nothing to connect to, or its queue is full: the attempt may be repeated
  NoAnswer,     // connected (the message may have been sent) but no acknowledgement: never repeated,
                // so the running copy does not receive the same start twice
};
struct SendResult {
  SendOutcome outcome = SendOutcome::NotListening;
  std::string error;  // empty when taken
};

// The client side alone: connects to the socket at `socket_path` (waiting at most `connect_limit`),
// sends `start` and waits for the acknowledgement (at most `instance_io_timeout` for each step).
SendResult send_second_start(const std::filesystem::path& socket_path, const SecondStart& start,
                             std::chrono::milliseconds connect_limit = instance_connect_patience);

}  // namespace qm_app
