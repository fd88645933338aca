// Unicode lower-casing for case-insensitive search. Code points are mapped one to one with
// the C.UTF-8 locale's simple case mapping (ASCII-only when that locale is missing); bytes of
// invalid UTF-8 pass through unchanged. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kavel::server {

std::string foldCase(std::string_view s);

}  // namespace kavel::server
