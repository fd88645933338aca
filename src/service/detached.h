// Background sync without systemd: `kavel daemon` as the leader of a new session, detached
// from the terminal, its output appended to daemon.log and its process id in daemon.pid,
// both in the kavel directory under the user cache directory. Single-threaded callers.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/error.h"

namespace kavel::service {

// The kavel directory under the user cache directory, and the two files in it.
Result<std::string> stateDir();
Result<std::string> pidPath();
Result<std::string> logPath();

// The process named by the pid file when that process is alive and is a kavel daemon. A pid
// file with anything but a positive decimal number, a process that is gone (or only a
// zombie), or a reused pid that now belongs to another program count as not running.
std::optional<pid_t> runningPid();

// Starts `EXECUTABLE daemon` detached unless runningPid already finds one, and records its
// pid. The first form uses the running executable.
kavel::Status fallbackSpawn();
kavel::Status fallbackSpawn(const std::string& executable);
// Sends SIGTERM to the recorded daemon, if it runs, and removes the pid file.
kavel::Status fallbackStop();
std::string fallbackStatus();

}  // namespace kavel::service
