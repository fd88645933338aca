// The head written before a response body: framing fields owned by the server, a type named
// for bodies without one, and no way for a handler's field to end its line.
#include "server/http/response_head.h"

#include <gtest/gtest.h>

namespace kavel::server {
namespace {

// The date is passed in, so the expected heads are fixed; a Date field set by the handler is used
// instead.
constexpr std::string_view kDate = "Thu, 17 Dec 2026 11:00:00 GMT";

// setText is skipped for an empty body, so those responses have no body piece at all.
Response withHeaders(int status, std::vector<std::pair<std::string, std::string>> fields,
                     std::string body) {
  Response r;
  r.status = status;
  for (auto& [k, v] : fields) r.headers.add(k, v);
  if (!body.empty()) r.setText(std::move(body));
  return r;
}

TEST(ResponseHead, FramingTypeDateAndConnectionAreTheServers) {
  struct Case {
    std::string name;
    Response res;
    bool close;
    std::string want;
  };
  // After a one-byte text, the file piece's length of 7 gives a Content-Length of 8, and any file
  // piece makes the sniffed type octet-stream.
  BodyPiece file;
  file.file = std::make_shared<const fs::File>();
  file.length = 7;
  Response fromFile;
  fromFile.body = {BodyPiece{.text = "["}, file};
  // The head is the status line with its standard phrase, then the handler's fields in order, then
  // a sniffed Content-Type, Content-Length and Date where missing, and Connection: close when
  // asked. The handler's framing fields are dropped. CR, LF and NUL in values each become a space,
  // and names that are empty or hold a space are left out.
  const std::vector<Case> cases = {
      {"text gets a type, its length and a date",
       withHeaders(200, {}, "hello"), false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
       "Date: Thu, 17 Dec 2026 11:00:00 GMT\r\n\r\n"},
      {"control bytes make a body binary",
       withHeaders(200, {}, std::string("a\0b", 3)), false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n"
       "Date: Thu, 17 Dec 2026 11:00:00 GMT\r\n\r\n"},
      {"file pieces are binary and count whole", fromFile, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 8\r\n"
       "Date: Thu, 17 Dec 2026 11:00:00 GMT\r\n\r\n"},
      {"the handler's type and date stay where they are; its framing goes",
       withHeaders(201,
                   {{"Content-Length", "99"}, {"Content-Type", "application/json"},
                    {"Transfer-Encoding", "chunked"}, {"Date", "yesterday"},
                    {"Connection", "keep-alive"}, {"ETag", "\"x\""}},
                   "{}\n"),
       true,
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nDate: yesterday\r\n"
       "ETag: \"x\"\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"no length and no sniffed type for a bodyless status",
       withHeaders(304, {{"Content-Length", "10"}, {"ETag", "\"e\""}}, ""), false,
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nDate: Thu, 17 Dec 2026 11:00:00 GMT\r\n\r\n"},
      {"a bodyless status with nothing set", withHeaders(204, {}, ""), true,
       "HTTP/1.1 204 No Content\r\nDate: Thu, 17 Dec 2026 11:00:00 GMT\r\nConnection: close\r\n"
       "\r\n"},
      {"a limit's refusal has the standard phrase the client shows too",
       withHeaders(413, {}, "too big\n"), true,
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 8\r\nDate: Thu, 17 Dec 2026 11:00:00 GMT\r\nConnection: close\r\n\r\n"},
      {"an empty 200 body", withHeaders(200, {}, ""), false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Thu, 17 Dec 2026 11:00:00 GMT\r\n\r\n"},
      {"values cannot end their line; bad names are left out",
       withHeaders(503,
                   {{"Retry-After", "1\r\nSet-Cookie: a=b"}, {"Bad Name", "x"}, {"", "y"},
                    {"X-Nul", std::string("a\0b\nc", 5)}},
                   ""),
       true,
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1  Set-Cookie: a=b\r\nX-Nul: a b c\r\n"
       "Content-Length: 0\r\nDate: Thu, 17 Dec 2026 11:00:00 GMT\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatResponseHead(c.res, c.close, kDate), c.want);
  }
}

TEST(ResponseHead, BodylessStatuses) {
  // Statuses 100, 101, 204 and 304 carry no body; 206 and the error statuses do.
  for (int s : {100, 101, 204, 304}) EXPECT_TRUE(bodyless(s)) << s;
  for (int s : {200, 201, 206, 301, 400, 404, 500}) EXPECT_FALSE(bodyless(s)) << s;
}

}  // namespace
}  // namespace kavel::server
