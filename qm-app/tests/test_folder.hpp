/*
 * Gives app tests the core TestFolder and two whole-file helpers that read and write in binary
 * mode, so text round-trips without newline translation.
 */
#pragma once
// Test folders and small file helpers.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qm-core/testing/test_folder.hpp"

namespace qm_app::testing {

using qm_core::testing::TestFolder;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace qm_app::testing
