#pragma once
// The hardware lines of the diagnostics text, read from the kernel's files below a root folder ("/" on
// the running system, a fake tree in tests):
//   "GPU: {} | driver {} ({})"  per display card sys/class/drm/card0 … card31 (its name from the
//                               system's pci.ids with the PCI id, else vendor and PCI id, else for a card
//                               without one its driver; kernel driver and its module version; the kernel
//                               keeps no driver date); "GPU: none found" when there is no card;
//   "Computer: {} {}"           sys/class/dmi/id/sys_vendor and product_name, else the device tree's
//                               model, else "Computer: unknown"; always present;
//   "Memory: {} GB"             MemTotal of proc/meminfo;
//   "Battery: …"                the system batteries of sys/class/power_supply;
//   "Power plan: {}"            sys/firmware/acpi/platform_profile, else the CPU frequency governor.
// A source that cannot be read drops its line (a machine without a readable battery reads "Battery: no").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm_app {

inline constexpr std::string_view no_gpu_line = "GPU: none found";
inline constexpr std::string_view unnamed_computer_line = "Computer: unknown";

std::vector<std::string> hardware_lines(const std::filesystem::path& root);

// A driver date "M-D-YYYY" written "YYYY-MM-DD"; any other text unchanged; none gives "".
std::string driver_date_text(const std::optional<std::string>& date);

// "Memory: {} GB" with one digit after the point.
std::string memory_line(std::uint64_t total_bytes);

// "Battery: yes, {}%" for a charge of 0 to 100, else "Battery: yes".
std::string battery_line(std::optional<std::int64_t> percent);

}  // namespace qm_app
