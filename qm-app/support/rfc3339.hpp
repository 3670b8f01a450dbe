#pragma once
// Times as RFC 3339 text in UTC: "2026-03-04T05:06:07Z", "2026-03-04T05:06:07.1234567Z". The fraction
// appears only when it is not zero, as nanoseconds with the trailing zeros removed.
#include <chrono>
#include <string>

namespace qm_app {

// A time given as whole seconds since 1970-01-01T00:00:00Z and the nanoseconds past them (below one
// second). Empty text when the year does not fit in four digits.
std::string format_rfc3339(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond);

// The current time; empty text on failure.
std::string now_rfc3339();

}  // namespace qm_app
