#pragma once
// The crash text of one internal failure, and where it is kept.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qm-core/fatal.hpp"

namespace qm_app {

// The failing thread's name: its own (given when the program started it, "main" on the main thread),
// else the one the failure was reported with, else "unnamed".
std::string_view crash_thread_name(std::string_view own, std::string_view reported);

// "panicked at FILE:LINE:COLUMN", followed by ":\n" and the message when there is one.
std::string failure_description(const qm_core::Failure& failure);

// "Quellmark {version} panicked at {time}\nthread: {thread}\n{description}\n\nbacktrace:\n{backtrace}\n".
std::string format_crash_text(std::string_view version, std::string_view time, std::string_view thread,
                              std::string_view description, std::string_view backtrace);

// The calling thread's stack, one frame per line.
std::string capture_backtrace();

// Milliseconds since 1970-01-01 UTC (0 before it).
std::uint64_t now_unix_millis();

// Writes "panic-{millis}.txt" in `crashes`, never replacing a file: when that name is taken (two
// failures in one millisecond) "panic-{millis}-{n}.txt" with the first free n. The folder is not
// created. The path written, or none.
std::optional<std::filesystem::path> write_crash_text(const std::filesystem::path& crashes, std::uint64_t millis,
                                                      std::string_view text);

}  // namespace qm_app
