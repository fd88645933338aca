// Lexical path operations on "/"-separated paths, by the rules stated with each: nothing
// here touches the file system or resolves symbolic links.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::paths {

// Shortest equivalent path: collapses "//", removes ".", resolves ".." lexically; "" → ".".
std::string clean(std::string_view p);
// Joins non-empty elements with "/" and cleans; all empty → "".
std::string join(std::initializer_list<std::string_view> parts);
std::string join(std::string_view a, std::string_view b);
bool isAbs(std::string_view p);
// Absolute and clean, against the working directory when relative.
Result<std::string> abs(std::string_view p);
// Relative path from base to target so that join(base, rel) == clean(target); both must be
// absolute or both relative; Invalid error "Rel: can't make T relative to B" otherwise.
Result<std::string> rel(std::string_view base, std::string_view target);
// Whether p names a place inside its base: relative, not empty, never outside ("..", "../x").
bool isLocal(std::string_view p);
std::string dir(std::string_view p);   // all but the last element, cleaned; "" → "."
std::string base(std::string_view p);  // last element; "" → "."; "/" → "/"
std::string ext(std::string_view p);   // ".json" of "a/b.json"; "" when none
// Whether target equals dir or lies below it (lexically, both cleaned).
bool within(std::string_view dir, std::string_view target);
// within() for a pattern dir in which a segment "*" stands for any one segment (both clean
// and relative): ".cursor/projects/*/agent-transcripts" holds ".cursor/projects/a/agent-
// transcripts/x" but neither ".cursor/projects/a/b" nor ".cursor/projects/a".
bool withinPattern(std::string_view pattern, std::string_view target);

}  // namespace kavel::paths
