// The usage text of the kavel executable (1,824 bytes, ending in one line feed).
#pragma once

#include <string_view>

namespace kavel::cmd {
extern const std::string_view kUsage;
}
