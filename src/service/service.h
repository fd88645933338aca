// Background sync: keeps `kavel daemon` running without a terminal, either as a user unit of
// systemd (`systemctl --user`) when the user has a systemd instance, or as a detached child
// process tracked by a pid file. The `start`, `stop`, `restart` and `status` commands and
// `kavel login` call the four operations below. Each call works on the files and the service
// manager afresh and keeps no state; single-threaded callers only.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace kavel::service {

// Starts background sync: installs and enables the unit when the user has a systemd
// instance, otherwise starts the detached child (nothing happens when it already runs).
kavel::Status Install();
// Stops background sync. Through systemd every failure is ignored.
kavel::Status Uninstall();
// Stops and starts background sync again.
kavel::Status Restart();
// One line describing how background sync runs ("systemd (user): active",
// "background process: running (pid 123)", "background process: not running").
std::string Status();

// Whether `systemctl` is on the search path and `systemctl --user show-environment` succeeds.
bool hasUserSystemd();

// Runs a program with arguments (never through a shell), collecting standard output and
// standard error. A start failure or non-zero exit gives "PROG ARGS: CAUSE: OUTPUT".
kavel::Status run(const std::string& program, const std::vector<std::string>& args);

// The absolute path of the running program file, symbolic links resolved.
Result<std::string> executablePath();

}  // namespace kavel::service
