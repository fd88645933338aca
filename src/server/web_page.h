// The web page served at "/", embedded into the binary at build time from web/index.html.
#pragma once

#include <string_view>

namespace kavel::server {
extern const std::string_view kWebPage;
}
