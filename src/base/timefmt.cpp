/*
 * Converts between time points and RFC 3339 text, splitting a time into calendar day and time of
 * day one way and reading fixed character positions the other way. Parsing subtracts the zone
 * offset, so the result is a UTC instant whatever zone the text names. Text that breaks a rule
 * gives nullopt, not a partial time.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <charconv>

namespace nolt::base {

using namespace std::chrono;

std::string formatRFC3339(TimePoint t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down, not towards zero, so times before 1970 keep a non-negative time of day.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    // Padding keeps leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

namespace {

bool number(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

}  // namespace

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The size test precedes s[4]; 20 is the length of "2027-01-15T08:00:00Z".
  if (!number(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !number(s, 5, 2, mo) || s[7] != '-' ||
      !number(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !number(s, 11, 2, h) ||
      s[13] != ':' || !number(s, 14, 2, mi) || s[16] != ':' || !number(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // Refuses dates such as 30 February, and second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t n = i - start;
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t k = start; k < i; ++k) frac = frac * 10 + (s[k] - '0');
    // Scales to nanoseconds: ".9" gives 9, then eight steps make 900000000.
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!number(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !number(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // "+03:00" gives 10800, so 08:00 there becomes 05:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac) - seconds(offset);
  return time_point_cast<Duration>(tp);
}

}  // namespace nolt::base
