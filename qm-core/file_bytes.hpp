#pragma once
// Reading a whole file (a model file) into memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace qm_core {

struct FileReadError {
  std::string text;        // the system's description, when the file could not be read
  bool too_large = false;  // longer than the limit (checked before reading, and while reading)
};

// Whether the file may be reached through a symbolic link (the last component only).
enum class FileLinks : std::uint8_t { Follow, Refuse };

// Only a regular file is read (a FIFO, device or folder is refused without waiting), at most `max_bytes`.
std::expected<std::vector<std::byte>, FileReadError> read_file_bytes(
    const std::filesystem::path& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
    FileLinks links = FileLinks::Follow);

}  // namespace qm_core
