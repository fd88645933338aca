/*
 * Converts between Time, a nanosecond count since the Unix epoch, and its texts. Formatting shifts
 * a point by a zone offset, splits it into calendar fields with civilOf, then builds the text with
 * fmt. Parsing reads the fixed RFC 3339 layout, works in whole seconds and scales to nanoseconds
 * only at the end. Both paths handle kZeroTime apart, since it is the minimum of the clock and not
 * the year-1 instant it is written as.
 */
#include "platform/timefmt.h"

#include <time.h>

#include <cstdint>

#include "platform/text.h"

namespace kavel {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999,999,999
};

// Splits a point into UTC calendar fields after shifting it by offsetSeconds.
Civil civilOf(Time t, int64_t offsetSeconds) {
  // Work in seconds so that a shift near the ends of the nanosecond range cannot overflow.
  auto secs = floor<seconds>(t);
  // floor rounds toward negative infinity, so nanos is never negative: half a second before the
  // epoch gives secs = -1 and nanos = 500000000.
  int64_t nanos = (t - secs).count();
  auto shifted = std::chrono::sys_seconds(secs.time_since_epoch() + seconds(offsetSeconds));
  auto day = floor<days>(shifted);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(shifted - day);
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               nanos};
}

std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // Nine digits, then trailing zeros removed: 500000000 gives ".5" and 1500 gives ".0000015".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Offset east of UTC of the machine's zone at that point, in seconds.
int64_t localOffset(Time t) {
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  // When the conversion fails the offset is 0, so the time is shown as UTC with "Z".
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string formatWithOffset(Time t, int64_t offset) {
  Civil c = civilOf(t, offset);
  std::string zone;
  if (offset == 0) {
    zone = "Z";
  } else {
    int64_t a = offset < 0 ? -offset : offset;
    // Seconds of an offset are dropped: 19800 gives "+05:30" and -12600 gives "-03:30".
    zone = fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, fraction(c.nanos), zone);
}

// Reads exactly n decimal digits at pos; on any failure out is left untouched.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string formatRFC3339(Time t) {
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  return formatWithOffset(t, 0);
}

std::string formatRFC3339Local(Time t) {
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  return formatWithOffset(t, localOffset(t));
}

Result<Time> parseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(ErrorKind::Invalid, "parsing time {} as RFC 3339: {}", quote(text), why);
  };
  int year, month, day, hour, minute, second;
  // Positions are fixed: the date and time take the first 19 bytes, and the size check of 20
  // leaves room for at least one zone byte.
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return bad("malformed");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad("malformed fraction of a second");
    for (size_t i = start; i < pos; ++i) nanos = nanos * 10 + (text[i] - '0');
    // Scales the digits read up to nanoseconds: ".25" reads 25 with n = 2, then seven
    // multiplications give 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!readDigits(zone, 1, 2, oh) || !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad("time zone offset out of range");
    }
    // The offset is east of UTC and is subtracted below: "+05:30" gives 19800, so 12:00+05:30
    // becomes 06:30 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad("malformed time zone");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() checks the day against its month and year, so 2023-02-29 fails here; a second of 60 fails
  // below.
  if (day < 1 || !ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  // Compute in seconds first: the nanosecond clock spans only the years 1678 to 2261.
  int64_t secs =
      static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  constexpr int64_t kZeroSecs = -62135596800;  // 0001-01-01T00:00:00Z
  // The zero text names a second outside the nanosecond range, so it maps straight to kZeroTime
  // instead of reaching the range check below.
  if (secs == kZeroSecs && nanos == 0) return kZeroTime;
  // kMaxSecs is 9223372035, so secs * 1000000000 plus up to 999999999 nanoseconds stays inside
  // int64, and the lower bound keeps every parsed time above kZeroTime.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return bad("year out of range");
  return Time(nanoseconds(secs * 1000000000 + nanos));
}

std::string formatLocalDate(Time t) {
  if (isZero(t)) return "0001-01-01";
  Civil c = civilOf(t, localOffset(t));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string formatLocalMinute(Time t) {
  if (isZero(t)) return "0001-01-01 00:00";
  Civil c = civilOf(t, localOffset(t));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute);
}

std::string formatLocalDateTime(Time t) {
  if (isZero(t)) return "0001/01/01 00:00:00";
  Civil c = civilOf(t, localOffset(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string humanTime(Time t, Time reference) {
  // A t at or after reference, including a future time, reads as "just now".
  if (t >= reference) return "just now";
  // Differences are taken in 128 bits: the zero time lies at the very start of the range.
  __int128 ns =
      static_cast<__int128>(reference.time_since_epoch().count()) - t.time_since_epoch().count();
  constexpr __int128 kMinute = 60LL * 1000000000LL;
  __int128 minutes = ns / kMinute;
  if (minutes < 1) return "just now";
  if (minutes < 60) return fmt::format("{}m ago", static_cast<int64_t>(minutes));
  // Each unit is floored: 90 minutes give "1h ago", 335 hours give "13d ago", and from 336 hours
  // on the local date is shown.
  int64_t hours = static_cast<int64_t>(minutes / 60);
  if (hours < 24) return fmt::format("{}h ago", hours);
  if (hours / 24 < 14) return fmt::format("{}d ago", hours / 24);
  return formatLocalDate(t);
}

}  // namespace kavel
