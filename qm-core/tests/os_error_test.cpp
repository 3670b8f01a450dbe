/*
 * Tests conversion of Windows error codes to HRESULTs and the text shown for system and I/O
 * errors.
 */
#include "qm-core/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qm_core {
namespace {

TEST(OsError, HresultFromWin32) {
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(hresult_from_win32(2), 0x80070002u);
  EXPECT_EQ(hresult_from_win32(5), 0x80070005u);
  // Only the low 16 bits of the code are kept under the 0x8007 prefix. Zero stays zero, and a
  // negative value, already an HRESULT, passes through.
  EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
  EXPECT_EQ(hresult_from_win32(-2147024894), 0x80070002u);  // already an HRESULT
}

TEST(OsError, Texts) {
  // The trailing CR LF is stripped and the code is appended in eight hex digits. A missing or
  // blank message leaves only the code.
  EXPECT_EQ(system_error_text(0x80070005u, "Access is denied.\r\n"), "Access is denied. (0x80070005)");
  EXPECT_EQ(system_error_text(0x88890004u, std::nullopt), "0x88890004");
  EXPECT_EQ(system_error_text(0x0000000Au, "\r\n"), "0x0000000A");
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qm_core
