// The process-wide line logger: plain lines to standard error, optionally prefixed with the
// local date and time (the daemon's lines). Thread-safe; each line is written whole.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kavel::log {

void setTimestamps(bool on);
void line(std::string_view text);  // adds the prefix and "\n"

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kavel::log

namespace kavel {
// Writes "warning: MESSAGE\n" to standard error.
void warnf(std::string_view message);
}  // namespace kavel
