/*
 * Prepares and runs the cable's setup with raised rights, and registers the page commands that
 * start it. run_cable_setup checks the setup beside the executable against a known digest. prepare
 * then copies each known file of that folder into a fresh private folder, reads every copy again
 * through a handle that stays open, and orders them with the setup first. The elevator runs a
 * fixed shell script that copies and checks the files once more as root before starting the setup.
 * judge_elevated_run and the registration in the machine store decide the outcome. The folder is
 * released after the run, or kept for the program's life when the wait runs out.
 */
#include "qm-app/services/cable/cable.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "qm-app/commands/app_commands.hpp"
#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-app/services/cable/cable_files.hpp"
#include "qm-core/fatal.hpp"
#include "qm-core/file_handle.hpp"
#include "qm-core/log.hpp"
#include "qm-core/os_error.hpp"

// The process environment; elevated_environment filters it before it is handed to pkexec.
extern char** environ;

namespace qm_app {

namespace {

constexpr std::string_view target = cable_log_target;
// The setup and its files are small; anything larger is not one of them.
constexpr std::size_t max_cable_file_bytes = 64u << 20;

std::string read_failed(const std::string& io_text) { return fmt::format("Couldn't read the cable's setup ({}).", io_text); }
std::string prepare_failed(const std::string& io_text) {
  return fmt::format("Couldn't prepare the cable's setup ({}).", io_text);
}

// Reads an open file from its start to its end; the error is the I/O error text.
qm_core::Result<std::vector<std::byte>> read_to_end(int fd) {
  std::vector<std::byte> bytes;
  std::byte buffer[65536];
  // Reads interrupted by a signal are retried. The size cap is checked after each chunk is
  // appended, so up to max_cable_file_bytes plus one buffer can be read before the EFBIG error.
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return qm_core::fail(qm_core::io_error_text(errno));
    }
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > max_cable_file_bytes) return qm_core::fail(qm_core::io_error_text(EFBIG));
  }
}

// extra_flags lets prepare add O_NOFOLLOW; run_cable_setup passes 0.
qm_core::Result<std::vector<std::byte>> read_file(const std::filesystem::path& path, int extra_flags) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (file.fd() < 0) return qm_core::fail(qm_core::io_error_text(errno));
  return read_to_end(file.fd());
}

// A linear search by exact name. The first match wins, and an unknown name gives nullptr.
const CableFile* known_file(std::span<const CableFile> files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

// A plain string comparison, so it relies on the stored digest using the same lower-case hex that
// sha256_hex produces.
bool matches(const CableFile& file, std::span<const std::byte> bytes) { return sha256_hex(bytes) == file.sha256; }

// The prepared copies: the private folder and the copies held open for reading. Released at the end of the
// run, except after a time-out.
struct PreparedSetup {
  std::filesystem::path folder;
  std::filesystem::path copy;
  std::vector<const CableFile*> files;  // the copies, the setup first
  // Filled in the same order as files, so handles[i] holds the copy of files[i] open.
  std::vector<FileHandle> handles;

  // The handles are cleared before the folder is removed. give_up also calls this on a partly
  // filled setup, where handles may still be empty.
  void release() {
    handles.clear();
    remove_folder_quietly(folder);
  }
};

// Runs that outlived the wait: their folders and open copies stay for the rest of the program's life.
void keep_for_program_life(PreparedSetup prepared, ChildProcess process) {
  struct Abandoned {
    std::mutex mutex;
    std::vector<std::pair<PreparedSetup, ChildProcess>> runs;
  };
  // The pointer is never deleted, so the kept folders and processes are not destroyed at exit. The
  // mutex serialises callers on different threads.
  static auto* abandoned = new Abandoned;  // never destroyed: it outlives every run
  std::lock_guard lock(abandoned->mutex);
  abandoned->runs.emplace_back(std::move(prepared), std::move(process));
}

// Steps 7 to 10: the private folder with verified copies of the known files, the setup's copy held open.
qm_core::Result<PreparedSetup> prepare(const CableSetupContext& context, const std::filesystem::path& source) {
  PreparedSetup prepared;
  // The context's clock goes into the folder's name.
  prepared.folder = private_folder_path(context.temp_root, "Quellmark-VBCABLE", context.clock());
  if (auto made = create_private_folder(prepared.folder); !made) return qm_core::fail(prepare_failed(made.error()));

  // Every failure after the folder exists goes through here, so the partly filled folder is
  // removed along with any open handles.
  auto give_up = [&](std::string text) {
    prepared.release();
    return qm_core::fail(std::move(text));
  };

  std::vector<const CableFile*> copied;
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return give_up(prepare_failed(qm_core::io_error_text(ec.value())));
  // increment takes the error code instead of throwing. A failing increment is caught at the top
  // of the next pass, or by the check after the loop if it ended the loop.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return give_up(prepare_failed(qm_core::io_error_text(ec.value())));
    // symlink_status describes the entry itself, so a link to a regular file is skipped rather
    // than followed.
    const auto status = it->symlink_status(ec);
    if (ec) return give_up(prepare_failed(qm_core::io_error_text(ec.value())));
    if (!std::filesystem::is_regular_file(status)) continue;  // folders and links stay behind
    const auto name = it->path().filename().string();
    const CableFile* file = known_file(context.files, name);
    if (!file) continue;  // only files whose digests this build knows are taken along
    // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the status check.
    auto bytes = read_file(it->path(), O_NOFOLLOW);
    if (!bytes) return give_up(prepare_failed(bytes.error()));
    // A known file with the wrong digest stops the whole preparation, not just that file.
    if (!matches(*file, *bytes)) return give_up(std::string(cable_changed_text));
    // The setup's copy gets 0500 (owner read and execute); every other copy gets 0400 (owner read
    // only).
    const unsigned mode = name == cable_setup_name ? 0500 : 0400;
    if (auto written = write_new_file(prepared.folder / name, *bytes, mode); !written) {
      return give_up(prepare_failed(written.error()));
    }
    copied.push_back(file);
  }
  if (ec) return give_up(prepare_failed(qm_core::io_error_text(ec.value())));

  // Every copy is read again through a handle that stays open for the run, the setup first.
  prepared.copy = prepared.folder / std::string(cable_setup_name);
  // cable_elevated_args and the guard script treat the first name as the setup. stable_partition
  // moves it to the front and keeps the other copies in directory order.
  std::stable_partition(copied.begin(), copied.end(), [](const CableFile* f) { return f->name == cable_setup_name; });
  // If the setup is not among the copies, this is reported as a read failure with ENOENT.
  if (copied.empty() || copied.front()->name != cable_setup_name) {
    return give_up(read_failed(qm_core::io_error_text(ENOENT)));
  }
  for (const CableFile* file : copied) {
    // Each copy is read back and hashed through the same handle that stays open, so the checked
    // bytes belong to the file held for the run.
    FileHandle handle(::open((prepared.folder / file->name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (handle.fd() < 0) return give_up(read_failed(qm_core::io_error_text(errno)));
    auto bytes = read_to_end(handle.fd());
    if (!bytes) return give_up(read_failed(bytes.error()));
    if (!matches(*file, *bytes)) return give_up(std::string(cable_changed_text));
    prepared.handles.push_back(std::move(handle));
  }
  prepared.files = std::move(copied);
  return prepared;
}

// Runs as root. Arguments: the prepared folder, the number of files, each file's name and SHA-256 digest (the
// setup first), then the setup's own arguments. Nothing is read from the prepared folder except by copying
// it into the root-only folder, once, with a size cap and a time limit (the user can swap in a FIFO at any
// moment); every check is made on the copy there, which nobody else can change.
constexpr std::string_view elevated_guard = R"sh(set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 077
refuse() { echo changed; exit 125; }
max=16777216 secs=60
src=$1 count=$2
shift 2
work=$(mktemp -d /tmp/quellmark-cable.XXXXXXXXXX) || exit 125
trap 'rm -rf -- "$work"' EXIT
setup=
i=0
while [ "$i" -lt "$count" ]; do
  [ "$#" -ge 2 ] || refuse
  name=$1 digest=$2
  shift 2
  case $name in ''|.*|*/*) refuse ;; esac
  [ -n "$setup" ] || setup=$name
  # One read of whatever is there by now: never through a link, never waiting on a FIFO, at most $max bytes
  # and $secs seconds.
  timeout -s KILL "$secs" dd if="$src/$name" of="$work/$name" iflag=nofollow,nonblock,count_bytes bs=65536 \
    count=$((max + 1)) status=none </dev/null || refuse
  [ "$(wc -c < "$work/$name")" -le "$max" ] || refuse
  if [ -L "$work/$name" ] || [ ! -f "$work/$name" ]; then refuse; fi
  [ "$(sha256sum < "$work/$name")" = "$digest  -" ] || refuse
  i=$((i + 1))
done
[ -n "$setup" ] || refuse
chmod 0500 "$work/$setup" && cd "$work" || exit 125
echo started
# Through the shell, so that a /tmp mounted without execution rights does not stop it.
/bin/sh "$work/$setup" "$@" </dev/null >&2
exit $?
)sh";

// The variables of this program's environment that the elevation keeps.
constexpr std::string_view kept_variables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                               "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE", "LC_ALL",
                                               "LC_MESSAGES"};

// Every start captures the child's output, which judge_elevated_run needs. An absent environment
// is passed on as absent.
qm_core::Result<ChildProcess> start_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             const std::filesystem::path& folder,
                                             std::optional<std::vector<std::string>> environment) {
  ChildOptions options;
  options.environment = std::move(environment);
  options.capture_output = true;
  return ChildProcess::start(program, args, folder, options);
}

}  // namespace

std::vector<std::string> elevated_environment(const char* const* own) {
  // PATH comes first and is fixed. A PATH in the caller's environment is dropped because it is not
  // in kept_variables.
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // A null array gives just the PATH entry. Entries without '=' are skipped, and names must match
  // exactly: "LANG=C" is kept, "LANGX=C" is not.
  for (; own && *own; ++own) {
    const std::string_view entry(*own);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = entry.substr(0, eq);
    if (std::find(std::begin(kept_variables), std::end(kept_variables), name) != std::end(kept_variables)) {
      env.emplace_back(entry);
    }
  }
  return env;
}

std::vector<std::string> cable_elevated_args(const std::filesystem::path& prepared_folder,
                                             std::span<const CableFile* const> files,
                                             const std::vector<std::string>& setup_args) {
  // Under sh -c the word after the script becomes $0, the prepared folder $1 and the count $2. Two
  // files with the arguments {"-i", "-h"} give: -c, script, quellmark-cable-setup, folder, "2",
  // name1, digest1, name2, digest2, -i, -h.
  std::vector<std::string> args{"-c", std::string(elevated_guard), "quellmark-cable-setup", prepared_folder.string(),
                                std::to_string(files.size())};
  for (const CableFile* f : files) {
    args.emplace_back(f->name);
    args.emplace_back(f->sha256);
  }
  args.insert(args.end(), setup_args.begin(), setup_args.end());
  return args;
}

ElevatedEnd judge_elevated_run(std::uint32_t exit_code, std::string_view output) {
  // Each marker stands on a line of its own; the setup itself writes nothing here.
  auto said = [&](std::string_view word) {
    // A marker counts only as a whole line, and a last line without a newline counts too.
    for (std::size_t at = 0; at < output.size();) {
      const auto end = output.find('\n', at);
      if (output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == word) return true;
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    return false;
  };
  // Order matters. "started" means the setup was reached, so any exit code, even 126, belongs to
  // the setup. "changed" is checked next, and 126 is read as a dismissed dialog only when neither
  // marker appears.
  if (said("started")) return ElevatedEnd::Ran;
  if (said("changed")) return ElevatedEnd::Changed;
  if (exit_code == 126) return ElevatedEnd::Declined;
  return ElevatedEnd::Refused;
}

std::span<const CableFile> cable_files() { return cable_files_of_build; }

// crypto_hash_sha256 gives 32 bytes, and each is written as two lower-case hex digits.
std::string sha256_hex(std::span<const std::byte> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

qm_core::Status verify_cable_setup(std::span<const std::byte> bytes) {
  // This uses the build's own list, whose first entry is the setup, not a context's files.
  if (!matches(cable_files_of_build[0], bytes)) return qm_core::fail(std::string(cable_changed_text));
  return {};
}

qm_core::Result<ChildProcess> PkexecElevator::start(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& folder) const {
  // pkexec's argument list is the program followed by its arguments, started with the filtered
  // environment.
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return start_captured(pkexec_, all, folder, elevated_environment(environ));
}

std::string PkexecElevator::refusal_text(std::uint32_t exit_code) const {
  if (exit_code == 127) return fmt::format("Not authorized to run it as an administrator (pkexec code {})", exit_code);
  return fmt::format("pkexec ended with code {} before it ran", exit_code);
}

qm_core::Result<ChildProcess> DirectStarter::start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& folder) const {
  return start_captured(program, args, folder, std::nullopt);
}

std::string DirectStarter::refusal_text(std::uint32_t exit_code) const {
  return fmt::format("it ended with code {} before it ran", exit_code);
}

CableSetupContext system_cable_context() {
  std::error_code ec;
  // If the temporary folder can't be found, /tmp is used.
  auto temp = std::filesystem::temp_directory_path(ec);
  return CableSetupContext{current_exe(),
                           ec ? std::filesystem::path("/tmp") : temp,
                           std::make_shared<PkexecElevator>(),
                           linux_machine_store(),
                           cable_files(),
                           cable_wait_limit,
                           nanoseconds_since_epoch};
}

bool cable_registered(const MachineStore& store) {
  // Per the read_hklm_string tests, a value over 511 UTF-16 units reads as absent, so it counts as
  // not registered.
  return read_hklm_string(store, cable_uninstall_key, cable_uninstall_value).has_value();
}

bool cable_registered() { return cable_registered(*linux_machine_store()); }

qm_core::Status run_cable_setup(const CableSetupContext& context) {
  if (!context.exe) return qm_core::fail(context.exe.error());
  if (!context.exe->has_parent_path()) return qm_core::fail("the app has no folder");
  const auto setup = context.exe->parent_path() / cable_setup_folder / cable_setup_name;
  std::error_code ec;
  // This check follows links; prepare later takes only regular files that are not links.
  if (!std::filesystem::is_regular_file(setup, ec)) {
    return qm_core::fail("The cable's setup isn't in this copy of Quellmark.");
  }
  auto bytes = read_file(setup, 0);
  if (!bytes) return qm_core::fail(read_failed(bytes.error()));
  // The expected digest comes from the context's files, so a context with other files checks
  // against those.
  const CableFile* expected = known_file(context.files, cable_setup_name);
  if (!expected || !matches(*expected, *bytes)) return qm_core::fail(std::string(cable_changed_text));
  if (!setup.has_parent_path()) return qm_core::fail("The cable's setup has no folder");

  auto prepared = prepare(context, setup.parent_path());
  if (!prepared) return qm_core::fail(prepared.error());

  qm_core::log::info(target, "Starting {}", cable_setup_name);
  // A setup that fails on a machine where an earlier one registered the cable must not count as success.
  const bool registered_before = cable_registered(*context.store);
  // The setup is started through the guard script, never directly; "-i" and "-h" reach the setup
  // as its own arguments.
  auto process = context.elevator->start(std::string(cable_elevated_shell),
                                         cable_elevated_args(prepared->folder, prepared->files, {"-i", "-h"}),
                                         prepared->folder);
  if (!process) {
    qm_core::log::error(target, "Couldn't start {}: {}", cable_setup_name, process.error());
    prepared->release();
    return qm_core::fail(fmt::format("Couldn't start the cable's setup ({}).", process.error()));
  }

  // wait_for gives an error, a finished code, or an empty value when the limit passes. Only the
  // empty value means the setup is still running.
  auto waited = process->wait_for(context.wait_limit);
  if (waited && !*waited) {
    qm_core::log::warn(target, "{} was still running after {} minutes", cable_setup_name,
                       std::chrono::duration_cast<std::chrono::minutes>(context.wait_limit).count());
    // The folder, its open copies and the process move into the program-wide list instead of being
    // released.
    keep_for_program_life(std::move(*prepared), std::move(*process));
    return qm_core::fail("The cable's setup is still open. Finish it, then check again here.");
  }
  const std::uint32_t code = waited ? **waited : 0;  // a failed wait counts as finished with code 0
  const auto said = process->take_output();
  prepared->release();

  // A failed wait skips judging and is treated as a run, so only the registration and code 0
  // decide the outcome.
  switch (waited ? judge_elevated_run(code, said) : ElevatedEnd::Ran) {
    case ElevatedEnd::Declined:
      return qm_core::fail("Your system needs your password to set it up. Try again and enter it.");
    case ElevatedEnd::Refused: {
      const auto text = context.elevator->refusal_text(code);
      qm_core::log::error(target, "Couldn't start {}: {}", cable_setup_name, text);
      return qm_core::fail(fmt::format("Couldn't start the cable's setup ({}).", text));
    }
    case ElevatedEnd::Changed:
      // The prepared files were changed while the elevation was asked for; nothing ran.
      qm_core::log::error(target, "Couldn't start {}: {}", cable_setup_name, "its files changed before it ran");
      return qm_core::fail(std::string(cable_changed_text));
    case ElevatedEnd::Ran:
      break;
  }
  qm_core::log::info(target, "{} finished with code {}", cable_setup_name, code);
  const bool registered = cable_registered(*context.store);
  // Success needs the registration now, plus either code 0 or a registration that is new.
  // Registered before with code 1 fails; not registered before, code 1 and registered now
  // succeeds.
  if (registered && (code == 0 || !registered_before)) return {};
  if (code != 0) {
    return qm_core::fail(fmt::format("The cable's setup didn't finish (code {}). Try again.", code));
  }
  // Reached only with code 0 and no registration.
  return qm_core::fail("The cable's setup closed without setting it up. Try again, and enter your password if asked.");
}

qm_core::Status run_cable_setup() { return run_cable_setup(system_cable_context()); }

void register_cable_commands(CommandDispatcher& dispatcher, CableCommandSources sources) {
  // An absent open function falls back to open_in_explorer.
  if (!sources.open) sources.open = open_in_explorer;
  // context() is called inside the command, so a fresh context is built for each run.
  dispatcher.add(
      "install_cable",
      [context = sources.context](const AppHandle&, const json::Object&) -> CommandResult {
        // A run that ends in an internal failure goes to the failure hook; the page still gets an answer.
        auto task_failed = [](std::string_view what) -> CommandResult {
          qm_core::report_failure(fmt::format("{}: {}", cable_task_failed, what));
          return qm_core::fail(std::string(cable_task_failed));
        };
        // Exceptions from the run are caught, so the command still returns a failure text to the
        // page.
        try {
          auto ran = run_cable_setup(context());
          if (!ran) return qm_core::fail(ran.error());
          return std::string(json_null);
        } catch (const std::exception& e) {
          return task_failed(e.what());
        } catch (...) {
          return task_failed("unknown exception");
        }
      },
      CommandDispatcher::Pool::Blocking);
  // The store is fetched for each query, so every answer reads the registration again.
  dispatcher.add("cable_registered", [store = sources.store](const AppHandle&, const json::Object&) -> CommandResult {
    return std::string(cable_registered(*store()) ? "true" : "false");
  });
  dispatcher.add("open_cable_download", [open = sources.open](const AppHandle&, const json::Object&) -> CommandResult {
    open(std::string(cable_download_url));
    return std::string(json_null);
  });
}

}  // namespace qm_app
