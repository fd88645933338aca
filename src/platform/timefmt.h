// Points in time and their texts: RFC 3339 with the shortest fraction of a second, the zero
// time, local date formats and the relative ages of tables.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The time that was never set. Written as "0001-01-01T00:00:00Z" and read back from it; it
// sorts before every real time. Fields of type Time start as kZeroTime, not Time{}.
inline constexpr Time kZeroTime = Time::min();
inline bool isZero(Time t) { return t == kZeroTime; }

Time now();

// RFC 3339 with the fraction up to its last non-zero digit (none when zero), in UTC ("Z").
std::string formatRFC3339(Time t);
// The same in the machine's local zone with a numeric offset ("+01:00"), or "Z" when UTC.
std::string formatRFC3339Local(Time t);
// Accepts "Z" or a numeric offset and 0 to 9 fraction digits.
Result<Time> parseRFC3339(std::string_view text);

// "2025-03-07" in local time.
std::string formatLocalDate(Time t);
// "2025-03-07 14:05" in local time: the times of token and archive listings.
std::string formatLocalMinute(Time t);
// "2025/03/07 14:05:09" in local time: the prefix of the daemon's log lines.
std::string formatLocalDateTime(Time t);

// The relative age of a point for tables: "just now", "5m ago", "3h ago", "2d ago", or the
// local date for 14 days or more. `reference` is "now".
std::string humanTime(Time t, Time reference);
inline std::string humanTime(Time t) { return humanTime(t, now()); }

}  // namespace kavel
