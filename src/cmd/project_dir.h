// The project directory a command works on.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::cmd {

// The absolute, cleaned form of `dir` when it is not empty, otherwise the working directory.
Result<std::string> resolveProject(std::string_view dir);

// The project a discovery command (agents, push) scans: `dir` made absolute when given,
// otherwise the working directory, or "" (every project) when allProjects is on. The switch
// only drops the working-directory default; an explicit directory still narrows the scan.
Result<std::string> scanProject(std::string_view dir, bool allProjects);

}  // namespace kavel::cmd
