#pragma once
// Small questions about the machine and the installation: the system's name and release, the
// processor architecture and name, and whether this copy was installed.
//
// The machine's descriptions come from a read-only store of named values laid out like the system
// registry the texts were first defined for (a key path and a value name). `linux_machine_store`
// fills the values from /etc/os-release, the kernel release and /proc/cpuinfo; the rules that turn
// them into texts are the same for any store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm-core/result.hpp"

namespace qm_app {

inline constexpr std::string_view current_version_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view processor_key = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

inline constexpr std::uint16_t machine_x86_64 = 0x8664;
inline constexpr std::uint16_t machine_arm64 = 0xAA64;

class MachineStore {
 public:
  virtual ~MachineStore() = default;
  // A text value as stored (UTF-8, possibly malformed); absent when missing.
  virtual std::optional<std::string> read_text(std::string_view key, std::string_view name) const = 0;
  // A 32-bit number; absent when missing.
  virtual std::optional<std::uint32_t> read_number(std::string_view key, std::string_view name) const = 0;
  // The machine type of the hardware; absent when it cannot be told.
  virtual std::optional<std::uint16_t> native_machine() const = 0;
};

// The running system's store: ProductName from os-release's PRETTY_NAME (else NAME), DisplayVersion
// the kernel release, CurrentBuildNumber and UBR the kernel's major and minor numbers,
// ProcessorNameString the first "model name" of /proc/cpuinfo. Any other text value is the content of the
// file /var/lib/quellmark/machine/<key, its parts as folders>/<name>, where installers record theirs.
std::shared_ptr<const MachineStore> linux_machine_store();
// The same with the recorded values below `root` in place of / (tests).
std::shared_ptr<const MachineStore> linux_machine_store(const std::filesystem::path& root);

// The file of a recorded value below `root`, or nothing for a key or name that cannot be one (an empty
// part, ".", "..", or a "/" inside a part).
std::optional<std::filesystem::path> machine_value_path(const std::filesystem::path& root, std::string_view key,
                                                        std::string_view name);

// A stored text of at most 511 UTF-16 units, malformed bytes replaced by U+FFFD and trailing NUL
// characters removed; absent when missing or longer.
std::optional<std::string> read_hklm_string(const MachineStore& store, std::string_view key, std::string_view name);
std::optional<std::string> read_hklm_string(std::string_view key, std::string_view name);

// "{product} {release} (build {build}.{revision})", blanks collapsed; "Windows 10" in the product
// reads "Windows 11" from build 22000 on.
std::string windows_version(const MachineStore& store);
std::string windows_version();

// "x86_64", or "x86_64 build on an aarch64 PC (emulated)".
std::string arch_text(const MachineStore& store);
std::string arch_text();

// The processor name trimmed of white space, or "unknown CPU".
std::string cpu_name(const MachineStore& store);
std::string cpu_name();

// Parses a build number: decimal digits with one optional leading "+", within 32 bits; else 0.
std::uint32_t parse_build_number(std::string_view text);

// The full path of the running program.
qm_core::Result<std::filesystem::path> current_exe();

// Whether the program's uninstaller ("uninstall", any kind of entry) sits beside it.
bool is_installed(const qm_core::Result<std::filesystem::path>& exe);
bool is_installed();

}  // namespace qm_app
