/*
 * Formats a UTC time point as RFC 3339 text, with a fraction only for non-zero nanoseconds.
 */
#include "qm-app/support/rfc3339.hpp"

#include <fmt/format.h>

namespace qm_app {

std::string format_rfc3339(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond) {
  using namespace std::chrono;
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  // Years outside 0 to 9999 would not fit the four-digit field, so they give empty text.
  if (year < 0 || year > 9999) return {};
  hh_mm_ss hms{seconds - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                 hms.seconds().count());
  auto nanos = subsecond.count();
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", which is trimmed
    // to "005".
    std::string digits = fmt::format("{:09}", nanos);
    while (digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  text += 'Z';
  return text;
}

std::string now_rfc3339() {
  using namespace std::chrono;
  auto now = time_point_cast<nanoseconds>(system_clock::now());
  // floor keeps the remainder within [0, 1 s), for times before the epoch too.
  auto seconds = floor<std::chrono::seconds>(now);
  return format_rfc3339(seconds, now - seconds);
}

}  // namespace qm_app
