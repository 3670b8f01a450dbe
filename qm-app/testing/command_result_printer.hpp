#pragma once
// Readable test failures for command answers.
#include <expected>
#include <ostream>
#include <string>

namespace std {
inline void PrintTo(const expected<string, string>& result, ostream* out) {
  if (result) *out << "ok " << *result;
  else *out << "error " << result.error();
}
}  // namespace std
