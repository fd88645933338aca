// The standard reason phrases of HTTP status codes, for error messages built from a reply
// whose body says nothing. Internal to the client module; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavel::client {

// "Not Found" for 404; "" for a code without a standard phrase.
std::string_view statusText(int code);
// "404 Not Found": the code and its standard phrase, else the code and `fallback` (the
// phrase the server sent), else the code alone.
std::string statusLine(int code, std::string_view fallback);

}  // namespace kavel::client
