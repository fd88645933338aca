// Shell-style glob patterns, for matching a name and listing the files a pattern names:
// "*" any run of characters but "/", "?" one character but "/", "[...]" a set with ranges
// and "^" negation, "\" escapes the next character. A malformed pattern is an error
// ("syntax error in pattern"), detected even when the name does not match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kavel::glob {

Result<bool> match(std::string_view pattern, std::string_view name);
// Whether the text holds any of * ? [ \ (so that it is a pattern, not a literal).
bool hasMeta(std::string_view s);
// Every existing path that matches, in lexical order; a pattern without meta characters
// gives itself when it exists. Unreadable directories are skipped.
Result<std::vector<std::string>> expand(std::string_view pattern);

}  // namespace kavel::glob
