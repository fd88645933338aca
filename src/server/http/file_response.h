// Serving one open file as HTTP asks: Content-Length and Last-Modified, conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range) answered with
// 304 or 412, and byte ranges answered with 206 (one range, or several as
// multipart/byteranges) or 416 when none can be satisfied. The file's bytes are not read
// here: the Response carries file pieces that the server copies to the socket. Pure apart
// from the random boundary of a multi-range reply; any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"
#include "server/http/message.h"

namespace kavel::server {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges of a Range header against a file of the given size, in the order given.
// Fails with kind Invalid ("invalid range") when the header is malformed, and with kind
// NotFound ("invalid range: failed to overlap") when no range lies inside the file.
Result<std::vector<ByteRange>> parseRange(std::string_view header, uint64_t size);

// The answer to a GET or HEAD of file (size bytes, last changed at modTime; a zero time
// means unknown). `base` holds the headers the handler chose (Content-Type,
// Content-Disposition) and is completed here.
Response serveContent(const Request& req, Response base, std::shared_ptr<const fs::File> file,
                      uint64_t size, Time modTime);

}  // namespace kavel::server
