#pragma once
// Private working folders: created new (never an existing one) with mode 0700, named
// "<prefix>-<process id>-<nanoseconds since 1970 in lower-case hexadecimal>", and files created new inside
// them without following links.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "qm-core/result.hpp"

namespace qm_app {

// "<prefix>-<pid>-<hex>" for the given time (0 for a clock before 1970).
std::filesystem::path private_folder_path(const std::filesystem::path& root, std::string_view prefix,
                                          std::uint64_t nanoseconds_since_epoch);

// Nanoseconds since 1970 now, 0 for a clock before 1970.
std::uint64_t nanoseconds_since_epoch();

// Creates the folder alone (no missing parents; an existing folder fails). The error is the I/O error text.
qm_core::Status create_private_folder(const std::filesystem::path& folder);

// Creates `path` (which must not exist, nor be a link) with `mode` and writes the bytes, flushed to disk.
// The error is the I/O error text.
qm_core::Status write_new_file(const std::filesystem::path& path, std::span<const std::byte> bytes, unsigned mode);

// Creates the folder and any missing parents, each with mode 0700. `folder` itself, when it exists already
// as a folder of this user (not a link), is set to 0700 as well; its parents are left as they are. The
// error is the I/O error text.
qm_core::Status create_private_folders(const std::filesystem::path& folder);

// Removes the folder and everything in it; failures are ignored.
void remove_folder_quietly(const std::filesystem::path& folder);

}  // namespace qm_app
