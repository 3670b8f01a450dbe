/*
 * Builds the hardware lines of the diagnostics text by reading kernel files below a given root, so
 * tests can point it at a fake tree. hardware_lines calls one collector per line kind in a fixed
 * order: GPU, computer, memory, battery, then power plan. Each collector reads through read_value
 * or uevent_value, and a source that cannot be read gives a fallback text or no line. The
 * formatting helpers driver_date_text, memory_line and battery_line are public so their output can
 * be checked without files.
 */
#include "qm-app/services/feedback/hardware_lines.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;

// The first line of a small kernel file, without its line break and trailing blanks.
std::optional<std::string> read_value(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  // An empty file fails getline with eof set, so it gives an empty value rather than none; only a
  // failure without eof gives none.
  if (!std::getline(in, line) && !in.eof()) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return qm_core::lossy_utf8(line);
}

// "KEY=value" lines of a uevent file.
std::optional<std::string> uevent_value(const fs::path& path, std::string_view key) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // The '=' check at the key's length keeps "PCI_ID" from matching a longer key such as
  // "PCI_IDX=…"; the first matching line wins.
  while (std::getline(in, line))
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return qm_core::lossy_utf8(line.substr(key.size() + 1));
  return std::nullopt;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Used only when no pci.ids list names the card. It compares the vendor part before ':' against
// the uppercase texts below, so "8086:46A6" is shown as "Intel 8086:46A6".
std::string_view vendor_name(std::string_view pci_id) {
  std::string_view vendor = pci_id.substr(0, pci_id.find(':'));
  if (vendor == "8086") return "Intel ";
  if (vendor == "10DE") return "NVIDIA ";
  if (vendor == "1002") return "AMD ";
  return "";
}

// The vendor's and the device's names from the PCI id list the system keeps (pciutils' pci.ids), when
// it has one: "vvvv  Vendor" lines, each followed by its "\tdddd  Device" lines.
std::optional<std::string> pci_name(const fs::path& root, std::string_view pci_id) {
  auto colon = pci_id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The id is lowered to match the list's lowercase hex: "8086:46A6" looks for vendor "8086" and
  // device "46a6".
  auto lower = [](std::string_view id) {
    std::string out(id);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string vendor = lower(pci_id.substr(0, colon));
  const std::string device = lower(pci_id.substr(colon + 1));
  for (const char* list : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    std::ifstream in(root / list, std::ios::binary);
    if (!in) continue;
    std::string line;
    std::optional<std::string> vendor_name;
    while (std::getline(in, line)) {
      // Until the vendor is found, a line counts only if it starts with the four digits and has a
      // blank at index 4; the name starts at index 6, after two blanks.
      if (!vendor_name) {
        if (line.size() > 6 && line.starts_with(vendor) && line[4] == ' ') vendor_name = line.substr(6);
        continue;
      }
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') break;  // the next vendor
      // A device line has a single tab, so "\t\t" subsystem lines are skipped. The device name
      // starts at index 7, after the tab, four digits and two blanks.
      if (line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0)
        return qm_core::lossy_utf8(*vendor_name + " " + line.substr(7));
    }
    // The vendor was found but not the device (for example "1002:FFFF"), so the vendor's name
    // alone is returned; a list without the vendor falls through to the next location.
    if (vendor_name) return qm_core::lossy_utf8(*vendor_name);
  }
  return std::nullopt;
}

// Scans card0 to card31 without stopping at gaps, so a missing card1 still lets card2 through, and
// card40 is never looked at.
void gpu_lines(const fs::path& root, std::vector<std::string>& lines) {
  const std::size_t before = lines.size();
  for (int index = 0; index < 32; ++index) {
    fs::path device = root / "sys/class/drm" / fmt::format("card{}", index) / "device";
    auto pci_id = uevent_value(device / "uevent", "PCI_ID");
    std::string driver = uevent_value(device / "uevent", "DRIVER").value_or("");
    // A card on another bus (a virtual or a system-on-chip one) has no PCI id: its driver names it.
    if (!pci_id && driver.empty()) continue;
    std::string description = driver;
    if (pci_id) {
      auto name = pci_name(root, *pci_id);
      description = name ? fmt::format("{} [{}]", *name, *pci_id) : fmt::format("{}{}", vendor_name(*pci_id), *pci_id);
    }
    if (!driver.empty())
      if (auto version = read_value(root / "sys/module" / driver / "version"); version && !version->empty())
        driver += " " + *version;
    lines.push_back(fmt::format("GPU: {} | driver {} ({})", description, driver, driver_date_text(std::nullopt)));
  }
  if (lines.size() == before) lines.push_back(std::string(no_gpu_line));
}

std::string computer_line(const fs::path& root) {
  fs::path dmi = root / "sys/class/dmi/id";
  // With both values missing the text is "Computer:  ", which the trim loop cuts back to
  // "Computer:"; a vendor alone gives "Computer: LENOVO".
  std::string line = fmt::format("Computer: {} {}", read_value(dmi / "sys_vendor").value_or(""),
                                 read_value(dmi / "product_name").value_or(""));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n')) line.pop_back();
  if (line != "Computer:") return line;
  // Boards without firmware tables name themselves in the device tree (a NUL-ended text).
  if (auto model = read_value(root / "sys/firmware/devicetree/base/model")) {
    // The model text ends in a NUL, which getline keeps, so the name is cut before it.
    std::string name = model->substr(0, model->find('\0'));
    if (!name.empty()) return "Computer: " + name;
  }
  return std::string(unnamed_computer_line);
}

// Only the first "MemTotal:" line counts. Its kB value is turned into bytes, so 16303420 kB gives
// "15.5 GB". A unit other than "kB" drops the line.
std::optional<std::string> memory(const fs::path& root) {
  std::ifstream in(root / "proc/meminfo", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib >> unit) || unit != "kB") return std::nullopt;
    return memory_line(kib * 1024);
  }
  return std::nullopt;
}

std::string battery(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root / "sys/class/power_supply", ec);
  if (ec) return "Battery: no";
  // The first system battery in the listing's order decides the line; an iteration error ends the
  // scan with "Battery: no".
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path supply = it->path();
    if (read_value(supply / "type") != "Battery") continue;
    if (read_value(supply / "scope") == "Device") continue;  // a mouse or headset, not the computer's
    auto capacity = read_value(supply / "capacity");
    return battery_line(capacity ? parse_integer(*capacity) : std::nullopt);
  }
  return "Battery: no";
}

std::optional<std::string> power_plan(const fs::path& root) {
  auto plan = read_value(root / "sys/firmware/acpi/platform_profile");
  if (!plan || plan->empty()) plan = read_value(root / "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor");
  if (!plan || plan->empty()) return std::nullopt;
  return "Power plan: " + *plan;
}

}  // namespace

// Splits on every '-' and reorders only when there are exactly three parts, padding month and day
// with '0'. "6-21-2006" becomes "2006-06-21", "12-1-2023" becomes "2023-12-01", and "2006-06-21"
// becomes "21-2006-06"; "1-2" is returned unchanged.
std::string driver_date_text(const std::optional<std::string>& date) {
  if (!date) return "";
  std::vector<std::string_view> parts;
  std::string_view rest = *date;
  for (;;) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() != 3) return *date;
  return fmt::format("{}-{:0>2}-{:0>2}", parts[2], parts[0], parts[1]);
}

std::string memory_line(std::uint64_t total_bytes) {
  // Divides by 2^30, so 17179869184 bytes gives "16.0 GB" and 8250597376 gives "7.7 GB".
  return fmt::format("Memory: {:.1f} GB", static_cast<double>(total_bytes) / 1073741824.0);
}

std::string battery_line(std::optional<std::int64_t> percent) {
  if (percent && *percent >= 0 && *percent <= 100) return fmt::format("Battery: yes, {}%", *percent);
  return "Battery: yes";
}

std::vector<std::string> hardware_lines(const fs::path& root) {
  std::vector<std::string> lines;
  gpu_lines(root, lines);
  lines.push_back(computer_line(root));
  if (auto m = memory(root)) lines.push_back(*m);
  lines.push_back(battery(root));
  if (auto p = power_plan(root)) lines.push_back(*p);
  return lines;
}

}  // namespace qm_app
