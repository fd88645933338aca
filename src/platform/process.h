// Running helper programs (git, systemctl) with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace kavel {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs argv[0] (looked up on PATH) in dir (empty: the current directory) with standard input
// from /dev/null, waits, and captures both outputs. A program that cannot be started is an
// error; a non-zero exit is not (look at exitCode).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const std::string& dir = "");
// Whether a program of that name is on PATH.
bool onPath(const std::string& program);

}  // namespace kavel
