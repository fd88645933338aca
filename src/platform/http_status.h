// The standard reason phrases of HTTP status codes: the phrase the server writes in its
// status lines, and the one the client puts in an error built from a reply whose body says
// nothing. Pure; any thread.
#pragma once

#include <string_view>

namespace kavel {

// "Not Found" for 404, "Request Entity Too Large" for 413; "" for a code without a standard
// phrase.
std::string_view httpStatusText(int code);

}  // namespace kavel
