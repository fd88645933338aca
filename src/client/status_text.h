// The status of a reply as an error message built from a reply whose body says nothing.
// Internal to the client module; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavel::client {

// "404 Not Found": the code and its standard phrase, else the code and `fallback` (the
// phrase the server sent), else the code alone.
std::string statusLine(int code, std::string_view fallback);

}  // namespace kavel::client
