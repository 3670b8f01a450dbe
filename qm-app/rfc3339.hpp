#pragma once
// Times as RFC 3339 text in UTC: "2026-03-04T05:06:07Z", "2026-03-04T05:06:07.1234567Z". The fraction
// appears only when it is not zero, as nanoseconds with the trailing zeros removed.
#include <chrono>
#include <string>

namespace qm_app {

// Empty text when the year does not fit in four digits.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// The current time; empty text on failure.
std::string now_rfc3339();

}  // namespace qm_app
