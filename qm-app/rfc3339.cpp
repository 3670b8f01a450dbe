/*
 * Formats a system-clock instant as UTC text by splitting it into a calendar day and the time
 * within that day, then appending a nanosecond fraction trimmed of trailing zeros.
 */
#include "qm-app/rfc3339.hpp"

#include <fmt/format.h>

namespace qm_app {

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns_total = time_point_cast<nanoseconds>(time);
  // floor rather than a cast, so an instant before 1970 lands on the previous day: one nanosecond
  // before the epoch gives 1969-12-31T23:59:59.999999999Z.
  auto day = floor<days>(ns_total);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return {};
  hh_mm_ss hms{ns_total - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                 hms.seconds().count());
  auto nanos = hms.subseconds().count();
  if (nanos != 0) {
    // 123456700 ns gives "123456700", which is trimmed to "1234567". The loop always stops because
    // nanos is not zero.
    std::string digits = fmt::format("{:09}", nanos);
    while (digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  text += 'Z';
  return text;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace qm_app
