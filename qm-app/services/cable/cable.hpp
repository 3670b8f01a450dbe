#pragma once
// Setting up the virtual cable: the setup program in the "vbcable" folder beside the program is checked
// against the digest this build knows, copied with the other known files of that folder into a private
// temporary folder, checked again there while held open, started with elevation, waited for, and judged by
// its exit code and the cable's registration in the machine store.
//
// On Linux the cable is a null sink "CABLE Input" with a source "CABLE Output" made of its monitor; the setup
// program installs the sound server's configuration for it and records the registration. Elevation is
// pkexec's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/platform/child_process.hpp"
#include "qm-app/platform/system_info.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

class CommandDispatcher;

inline constexpr std::string_view cable_log_target = "Quellmark::cable";
inline constexpr std::string_view cable_setup_folder = "vbcable";
inline constexpr std::string_view cable_setup_name = "VBCABLE_Setup_x64.exe";
inline constexpr std::string_view cable_uninstall_key =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VB:VBCABLE {87459874-1236-4469}";
inline constexpr std::string_view cable_uninstall_value = "UninstallString";
inline constexpr std::string_view cable_download_url = "https://vb-audio.com/Cable/";
inline constexpr std::chrono::milliseconds cable_wait_limit{600'000};

// The failure text of a setup run that ended in an internal failure instead of a result.
inline constexpr std::string_view cable_task_failed = "blocking task panicked";
inline constexpr std::string_view cable_changed_text =
    "The cable's setup has changed since Quellmark was installed. Reinstall Quellmark.";

// A file the program knows in the "vbcable" folder: its name and SHA-256 digest (64 lower-case hex digits).
struct CableFile {
  std::string_view name;
  std::string_view sha256;
};

// The files of this build's "vbcable" folder, the setup program first.
std::span<const CableFile> cable_files();

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::byte> bytes);

// Success when the bytes are the setup program this build ships, else the "has changed" sentence.
qm_core::Status verify_cable_setup(std::span<const std::byte> bytes);

// Starts a program with raised rights, its standard output captured.
class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual qm_core::Result<ChildProcess> start(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& folder) const = 0;
  // The text of an elevation that ended with `exit_code` before the program ran.
  virtual std::string refusal_text(std::uint32_t exit_code) const = 0;
};

// pkexec: `pkexec <program> <args>`, started with none of this program's environment beyond the display and
// the language. It ends with 126 when the user dismissed the authentication dialog, 127 when not authorised.
class PkexecElevator final : public Elevator {
 public:
  explicit PkexecElevator(std::filesystem::path pkexec = "/usr/bin/pkexec") : pkexec_(std::move(pkexec)) {}
  qm_core::Result<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& folder) const override;
  std::string refusal_text(std::uint32_t exit_code) const override;

 private:
  std::filesystem::path pkexec_;
};

// Runs the program with the caller's own rights and environment (tests).
class DirectStarter final : public Elevator {
 public:
  qm_core::Result<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& folder) const override;
  std::string refusal_text(std::uint32_t exit_code) const override;
};

// The environment the elevation starts with: a fixed PATH and, of this program's own, only the display's and
// the language's variables.
std::vector<std::string> elevated_environment(const char* const* own);

// The program the elevation runs: a fixed shell script, given as an argument, that copies the prepared files
// into a folder only root can reach, refuses links, anything but regular files and any file whose digest
// differs from this build's, and only then runs the setup (a shell script) from there with /bin/sh. It
// writes "changed" on a refusal and "started" just before the setup runs (the setup's own output goes to
// standard error), so the elevation's own failures can be told from the setup's exit codes.
inline constexpr std::string_view cable_elevated_shell = "/bin/sh";
std::vector<std::string> cable_elevated_args(const std::filesystem::path& prepared_folder,
                                             std::span<const CableFile* const> files,
                                             const std::vector<std::string>& setup_args);

// How an elevated run ended, from its exit code and what it wrote.
enum class ElevatedEnd : std::uint8_t { Ran, Changed, Declined, Refused };
ElevatedEnd judge_elevated_run(std::uint32_t exit_code, std::string_view output);

// What a setup run uses from its surroundings.
struct CableSetupContext {
  qm_core::Result<std::filesystem::path> exe;  // the running program
  std::filesystem::path temp_root;             // the system's temporary folder
  std::shared_ptr<const Elevator> elevator;
  std::shared_ptr<const MachineStore> store;
  std::span<const CableFile> files;
  std::chrono::milliseconds wait_limit = cable_wait_limit;
  std::function<std::uint64_t()> clock;  // nanoseconds since 1970, for the folder's name
};

// The running program, the system's temporary folder, pkexec, the system's machine store, this build's files.
CableSetupContext system_cable_context();

// One setup run; the error is the sentence for the page.
qm_core::Status run_cable_setup(const CableSetupContext& context);
qm_core::Status run_cable_setup();

// Whether the cable's registration is recorded (any text, also empty).
bool cable_registered(const MachineStore& store);
bool cable_registered();

// What the cable commands take from their surroundings; the system's unless replaced.
struct CableCommandSources {
  std::function<CableSetupContext()> context = system_cable_context;
  std::function<std::shared_ptr<const MachineStore>()> store = [] { return linux_machine_store(); };
  // Opens a web address; `open_in_explorer` unless replaced.
  std::function<void(const std::string& address)> open;
};

// Registers `install_cable` (a setup run on the pool for blocking work), `cable_registered` and
// `open_cable_download`.
void register_cable_commands(CommandDispatcher& dispatcher, CableCommandSources sources = {});

}  // namespace qm_app
