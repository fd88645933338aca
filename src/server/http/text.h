// The text forms of HTTP that the server reads and writes: percent-encoding of paths and
// queries, dates in header fields, and media types with parameters. Pure functions; any
// thread may call them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::server {

// Decodes %XX escapes; in query mode "+" is a space. A malformed escape fails (Invalid).
Result<std::string> percentDecode(std::string_view s, bool query);

// The pairs of a query string in order ("a=1&b=2"). Pairs that do not decode, or that hold a
// ";", are dropped, as most servers do.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// "Mon, 02 Jan 2006 15:04:05 GMT", the form HTTP writes dates in.
std::string formatHTTPDate(Time t);
// Accepts the three forms HTTP allows: IMF-fixdate, the obsolete RFC 850 form and asctime.
std::optional<Time> parseHTTPDate(std::string_view s);

// A media type with its parameters, such as multipart/form-data; boundary="x". The type is
// lower-cased, as are parameter names; values are unquoted.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// Fails (Invalid) with the reason, as "mime: no media type" or "mime: invalid media
// parameter".
Result<MediaType> parseMediaType(std::string_view s);

// True when c may appear in an HTTP token (a field name, a method, a media type word).
bool isTokenChar(unsigned char c);

}  // namespace kavel::server
