// The project directory that project-scoped configuration commands work on.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::cmd {

// The absolute, cleaned form of `dir` when it is not empty, otherwise the working directory.
Result<std::string> resolveProject(std::string_view dir);

}  // namespace kavel::cmd
