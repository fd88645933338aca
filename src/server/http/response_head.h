// The status line and header fields that go before a response body on the wire. Pure
// functions of the response and what the connection decided about it; any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/http/message.h"

namespace kavel::server {

// Statuses that never carry a body: 1xx, 204 and 304.
bool bodyless(int status);

// What a body is taken to be when its handler names no Content-Type: plain text unless it
// holds control characters or comes from a file or shared texts.
std::string sniffContentType(const Response& res);

// The head of res, ending with the empty line. The server owns the framing: Content-Length
// is the size of the body (none for a bodyless status), Transfer-Encoding and Connection
// fields of the handler are dropped, and "Connection: close" is added when close is set. A
// Content-Type is named for a body without one and Date is added unless the handler set it.
// Fields whose names are not HTTP tokens are left out, and line breaks and NULs in values
// become spaces, so that no value can end its line and start a field of its own.
std::string formatResponseHead(const Response& res, bool close, std::string_view date);

}  // namespace kavel::server
