// Where session sync reports what it did: one message line at a time, without its line
// break. The daemon prefixes its lines with the local date and time; `kavel link` and
// `kavel pull --project-id` print them as they are.
#pragma once

#include <functional>
#include <string_view>

namespace kavel::sessionsync {

using Logger = std::function<void(std::string_view line)>;

// A logger writing plain lines to standard output.
Logger stdoutLogger();

}  // namespace kavel::sessionsync
