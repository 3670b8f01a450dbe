#pragma once
// The files of the data folder's "crashes": crash texts ("panic-{ms}.txt"), minidumps ("crash-….dmp",
// and "Quellmark.exe.….dmp" left by the system's tools), and the empty marker "seen" whose last-write
// time is the moment the user last saw or sent the crashes. Nothing here reports an error: a folder or
// file that cannot be read or written is skipped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qm_app {

// 100-nanosecond units since 1601-01-01 UTC.
using FileTime = std::int64_t;

// One crash file: its full path and its last-write time.
struct CrashFile {
  std::filesystem::path path;
  FileTime write_time = 0;
};

// The crashes folder of the data folder.
std::filesystem::path crashes_dir();

// The current time as a file time (the Unix epoch is 116444736000000000).
FileTime file_time_now();

// Whether the name is a crash file's: "panic-…txt", "crash-…dmp", or "Quellmark.exe.…dmp" (at least
// 14 bytes); byte for byte, case-sensitive. "seen" is not one.
bool is_crash_file_name(std::string_view name);
// The entry as a crash file, when its name is one (folders with such names included).
std::optional<CrashFile> is_crash_file(const std::filesystem::directory_entry& entry);

// The crash files of the folder, newest first; equal times keep the folder's order. Empty when the
// folder cannot be read.
std::vector<CrashFile> list_crash_dumps_in(const std::filesystem::path& crashes);
std::vector<CrashFile> list_crash_dumps();

// The listed paths written less than seven days before `now`, newest first.
std::vector<std::filesystem::path> recent_crash_dumps_in(const std::filesystem::path& crashes, FileTime now);
std::vector<std::filesystem::path> recent_crash_dumps();

inline constexpr std::size_t kept_crash_files = 10;

// Deletes the minidumps a run left unfinished ("crash-{start}-{pid}….dmp.tmp" of a process that no
// longer runs: one that ended while its dump was being written).
void remove_unfinished_dumps(const std::filesystem::path& crashes);

// Removes the unfinished minidumps, then deletes every listed crash file after the `keep` newest. Only files (and links, never followed) are
// deleted; a folder named like a crash file stays, and so does anything that is not a crash file.
void prune_crash_dumps(const std::filesystem::path& crashes, std::size_t keep = kept_crash_files);

// Creates the folder (with its ancestors) and writes the empty "seen" in it, so its time becomes now.
void mark_crashes_seen_in(const std::filesystem::path& crashes);
void mark_crashes_seen();

// Whether there is a crash the user has not been told about: some crash file, and no "seen" or a
// newest crash file later than it.
bool has_unseen_crash_in(const std::filesystem::path& crashes);
bool has_unseen_crash();

}  // namespace qm_app
