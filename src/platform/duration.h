// Durations as numbers with units, read as "1h30m", "90s", "1.5s", "-2m", "0"; printed as
// "1h30m0s", "2m0s", "1.5s", "500ms", "0s" (hours, minutes, then seconds or a smaller unit).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel {

using Duration = std::chrono::nanoseconds;

// One or more decimal numbers (with optional fraction) each followed by a unit
// (ns, us, µs, ms, s, m, h), optionally signed; "0" alone is zero. Invalid → Invalid error
// 'time: invalid duration "TEXT"'.
Result<Duration> parseDuration(std::string_view text);
std::string formatDuration(Duration d);

}  // namespace kavel
