// One JSON string written the way kavel's general encoder writes it (nlohmann's dump with
// the HTML-safe escapes of json_codec.cpp), for encoders that write records directly and must
// give exactly the general encoder's bytes. Stateless.
#pragma once

#include <string>
#include <string_view>

namespace kavel::api {

// Appends s as a quoted JSON string: quotes, backslashes and control characters escaped,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, other text as it is. False, with out
// unchanged, when s is not valid UTF-8 (which the general encoder repairs instead).
bool appendJsonString(std::string& out, std::string_view s);

}  // namespace kavel::api
