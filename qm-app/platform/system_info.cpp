/*
 * Answers the header's machine questions on Linux by sending each registry-style key and value
 * name either to a live system source or to a recorded file below a root folder. LinuxMachineStore
 * does that routing. read_hklm_string then normalizes any store's raw text: it replaces malformed
 * bytes, caps the length at 511 UTF-16 units and drops trailing NULs. windows_version, arch_text
 * and cpu_name build their texts from it, so they work with any MachineStore. The forms without
 * arguments all share one store rooted at "/".
 */
#include "qm-app/platform/system_info.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/utsname.h>

#include <fmt/format.h>

#include "qm-core/installed_copy.hpp"
#include "qm-core/os_error.hpp"
#include "qm-core/utf8.hpp"

namespace qm_app {
namespace {

// The length cap used by read_hklm_string, counted in UTF-16 units as decode_replacing reports
// them, not in bytes.
constexpr std::size_t max_hklm_units = 511;

// Decodes UTF-8, replacing each malformed byte with U+FFFD; counts UTF-16 units on the way.
std::string decode_replacing(std::string_view in, std::size_t& units) {
  std::string out;
  units = 0;
  for (std::size_t i = 0; i < in.size();) {
    auto ch = qm_core::decode_utf8(in, i);
    if (!ch) {
      // Each malformed byte becomes one replacement character counted as one unit, and decoding
      // resumes at the very next byte, so two bad bytes in a row give two replacements.
      out += "\xEF\xBF\xBD";
      units += 1;
      i += 1;
      continue;
    }
    out.append(in.substr(i, ch->length));
    // Code points from 0x10000 up take a surrogate pair in UTF-16, so they count 2 units while
    // every shorter sequence counts 1.
    units += ch->code_point >= 0x10000 ? 2 : 1;
    i += ch->length;
  }
  return out;
}

// Length of the Unicode white space (White_Space property) at the start or end of `s`.
std::size_t white_space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view multi[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // An empty view gives 0, which is what ends the trimming loops in cpu_name.
  if (s.empty()) return 0;
  char c = at_end ? s.back() : s.front();
  // A space, or an ASCII control from tab through carriage return, takes one byte.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : multi)
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// Turns each pair of adjacent blanks into one, scanning left to right, so "a  b" becomes "a b"
// while three blanks become two.
std::string collapse_blank_pairs(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') ++i;
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not matched again and the loop ends.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// os-release values may be quoted with single or double quotes; backslash escapes a character.
std::string unquote_os_release(std::string_view v) {
  // Only a value wrapped in the same quote at both ends is unescaped, so 'a\'b' gives a'b; any
  // other value is returned as is, backslashes included.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A lone backslash at the end has no next character and is kept literally.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// Recorded values are small texts; anything longer is no value of this store.
constexpr std::uintmax_t max_recorded_value_bytes = 4096;

// Serves the version and processor keys from live sources and every other key from recorded files
// below root_; anything it cannot find is absent rather than an error.
class LinuxMachineStore final : public MachineStore {
 public:
  explicit LinuxMachineStore(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<std::string> read_text(std::string_view key, std::string_view name) const override {
    // Under the current-version key only these three text names are answered, all from the system;
    // any other name there is absent and is never looked up as a recorded file.
    if (key == current_version_key) {
      if (name == "ProductName") {
        if (auto v = os_release("PRETTY_NAME")) return v;
        return os_release("NAME");
      }
      if (name == "DisplayVersion") return kernel_release();
      if (name == "CurrentBuildNumber") {
        if (auto k = kernel_numbers()) return std::to_string(k->first);
      }
      return std::nullopt;
    }
    if (key == processor_key && name == "ProcessorNameString") return cpuinfo_model_name();
    // Every other lookup, including other names under the processor key, is read as a recorded
    // file.
    return recorded_value(key, name);
  }

  std::optional<std::uint32_t> read_number(std::string_view key, std::string_view name) const override {
    // UBR is the kernel's minor number, paired with CurrentBuildNumber as its major, so "6.8.0"
    // gives 6 and 8.
    if (key == current_version_key && name == "UBR")
      if (auto k = kernel_numbers()) return k->second;
    return std::nullopt;
  }

  std::optional<std::uint16_t> native_machine() const override {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    std::string_view m = u.machine;
    // Only these machine strings map to a known type; any other string, or a failing uname, gives
    // absent.
    if (m == "aarch64" || m == "arm64") return machine_arm64;
    if (m == "x86_64") return machine_x86_64;
    return std::nullopt;
  }

 private:
  std::optional<std::string> recorded_value(std::string_view key, std::string_view name) const {
    // A key or name that cannot form a path gives absent before the file system is touched.
    auto path = machine_value_path(root_, key, name);
    if (!path) return std::nullopt;
    std::error_code ec;
    // A missing entry, anything but a file, a file over 4096 bytes, or an error on either check
    // gives absent.
    if (!std::filesystem::is_regular_file(*path, ec) || std::filesystem::file_size(*path, ec) > max_recorded_value_bytes ||
        ec) {
      return std::nullopt;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path root_;

  // Only the first of the two files that opens is searched, so a field missing there is absent
  // even when the second file has it.
  static std::optional<std::string> os_release(std::string_view field) {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::ifstream in(file);
      if (!in) continue;
      std::string line;
      // The length and '=' checks stop "NAME" from matching a line such as "NAME_X=..."; the first
      // matching line wins.
      while (std::getline(in, line))
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == '=')
          return unquote_os_release(std::string_view(line).substr(field.size() + 1));
      return std::nullopt;
    }
    return std::nullopt;
  }

  static std::optional<std::string> kernel_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
  }

  static std::optional<std::pair<std::uint32_t, std::uint32_t>> kernel_numbers() {
    auto release = kernel_release();
    if (!release) return std::nullopt;
    unsigned major = 0, minor = 0;
    // Needs "major.minor" at the start of the text, so "6.8.0-45-generic" yields 6 and 8, and a
    // release without a dot yields absent.
    if (std::sscanf(release->c_str(), "%u.%u", &major, &minor) != 2) return std::nullopt;
    return std::pair{major, minor};
  }

  static std::optional<std::string> cpuinfo_model_name() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("model name")) continue;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // The text after the colon keeps its leading blank, which cpu_name trims; only the first
      // "model name" line is used.
      return line.substr(colon + 1);
    }
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const MachineStore> linux_machine_store() {
  // Built once on the first call and shared by every later caller for the rest of the program's
  // run.
  static const auto store = std::make_shared<const LinuxMachineStore>("/");
  return store;
}

std::shared_ptr<const MachineStore> linux_machine_store(const std::filesystem::path& root) {
  return std::make_shared<const LinuxMachineStore>(root);
}

std::optional<std::filesystem::path> machine_value_path(const std::filesystem::path& root, std::string_view key,
                                                        std::string_view name) {
  // A part is refused when it is empty, "." or "..", or when it holds "/" or a NUL, so each part
  // names exactly one entry inside the folder above it.
  auto usable = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
           part.find('\0') == std::string_view::npos;
  };
  std::filesystem::path path = root / "var/lib/quellmark/machine";
  // Splits the key at backslashes, one folder per part: key "A\B" with name "n" gives
  // root/var/lib/quellmark/machine/A/B/n, and a doubled or trailing backslash leaves an empty part
  // and so no path.
  for (;;) {
    const auto cut = key.find('\\');
    const auto part = key.substr(0, cut);
    if (!usable(part)) return std::nullopt;
    path /= std::string(part);
    if (cut == std::string_view::npos) break;
    key.remove_prefix(cut + 1);
  }
  if (!usable(name)) return std::nullopt;
  return path / std::string(name);
}

std::optional<std::string> read_hklm_string(const MachineStore& store, std::string_view key, std::string_view name) {
  auto raw = store.read_text(key, name);
  if (!raw) return std::nullopt;
  std::size_t units = 0;
  std::string text = decode_replacing(*raw, units);
  // The cap is checked before trailing NULs are removed, so those NULs count toward the 511 units.
  if (units > max_hklm_units) return std::nullopt;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::string> read_hklm_string(std::string_view key, std::string_view name) {
  return read_hklm_string(*linux_machine_store(), key, name);
}

std::uint32_t parse_build_number(std::string_view text) {
  // One leading "+" is dropped; "+" alone then leaves an empty text, which gives 0, as does any
  // non-digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after every digit, so the value never leaves 64 bits: "4294967295" passes and
    // "4294967296" returns 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::string windows_version(const MachineStore& store) {
  // A missing or unparsable build reads as 0, a missing UBR reads as 0, and a missing product
  // reads as "Windows".
  std::uint32_t build = parse_build_number(read_hklm_string(store, current_version_key, "CurrentBuildNumber").value_or(""));
  std::uint32_t revision = store.read_number(current_version_key, "UBR").value_or(0);
  std::string product = read_hklm_string(store, current_version_key, "ProductName").value_or("Windows");
  if (build >= 22000) replace_all(product, "Windows 10", "Windows 11");
  std::string release = read_hklm_string(store, current_version_key, "DisplayVersion").value_or("");
  // An empty release leaves two blanks after the product, which collapse to one: "P  (build 6.8)"
  // becomes "P (build 6.8)".
  return collapse_blank_pairs(fmt::format("{} {} (build {}.{})", product, release, build, revision));
}

std::string windows_version() { return windows_version(*linux_machine_store()); }

std::string arch_text(const MachineStore& store) {
  // Only a native arm64 machine adds the emulation note; an x86_64 machine or an unknown one gives
  // plain "x86_64".
  if (store.native_machine() == machine_arm64) return fmt::format("{} build on an {} PC (emulated)", "x86_64", "aarch64");
  return "x86_64";
}

std::string arch_text() { return arch_text(*linux_machine_store()); }

std::string cpu_name(const MachineStore& store) {
  auto name = read_hklm_string(store, processor_key, "ProcessorNameString");
  if (!name) return "unknown CPU";
  // Trims one white-space character at a time from each end until none is left; a name made only
  // of blanks ends as an empty text, not "unknown CPU".
  std::string_view s = *name;
  while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return std::string(s);
}

std::string cpu_name() { return cpu_name(*linux_machine_store()); }

qm_core::Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return qm_core::fail(qm_core::io_error_text(ec.value()));
  return path;
}

bool is_installed(const qm_core::Result<std::filesystem::path>& exe) {
  // An error result, or a path with no parent folder, counts as not installed.
  if (!exe || !exe->has_parent_path()) return false;
  return qm_core::is_installed_folder(exe->parent_path());
}

bool is_installed() { return is_installed(current_exe()); }

}  // namespace qm_app
