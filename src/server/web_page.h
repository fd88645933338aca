// The web page served at "/", embedded into the binary at build time from web/index.html,
// and the Content-Security-Policy sent with it: the page's own inline style and script,
// admitted by their SHA-256 digests computed at build time, and connections to its origin.
#pragma once

#include <string_view>

namespace kavel::server {
extern const std::string_view kWebPage;
extern const std::string_view kWebPagePolicy;
}  // namespace kavel::server
