// Names for the temporary files a client writes beside their targets before renaming them
// into place. A name carries the id of the process that made it, so that a later run can
// tell the leftover of a killed process, which nothing will ever rename, from a file that
// another process (the daemon beside a manual pull) is still writing.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel {

// "<prefix><pid>-<16 hex digits>", e.g. ".kavel-4711-0123456789abcdef".
Result<std::string> ownedTempName(std::string_view prefix);

// Removes from the directory dirFd every file whose name ownedTempName made with this
// prefix for a process that no longer runs. Failures are ignored: a leftover is clutter,
// not harm, and the next run tries again.
void removeOrphanedTemps(int dirFd, std::string_view prefix);

}  // namespace kavel
