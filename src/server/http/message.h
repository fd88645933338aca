// The request and response values that pass between the HTTP server and the handlers. A
// handler sees a Request (method, path, headers, path values, a pull-based body) and returns a
// Response (status, headers, body made of text, file and shared-text pieces); it never sees a
// socket. A Request belongs to the one thread that runs its handler; a Response is handed back
// whole.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "server/shared_texts.h"

namespace kavel::server {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body of a request as it arrives. read blocks until some bytes are there and returns
// 0 at the end of the body. Reading past the route's limit fails with kind TooLarge
// ("http: request body too large"); a malformed chunked body fails with kind Invalid; a
// client that goes away, or sends nothing for the body deadline, fails with kind IO. After
// an error the connection is closed once the handler's answer is written, so a handler
// answers a read error as it sees fit (400 for Invalid) and need not drain the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads at most limit bytes of the body (less when it ends first). Bytes after the limit are
// left unread, so a body longer than the limit is not an error here.
Result<std::string> readUpTo(BodyReader& body, size_t limit);

struct Request {
  std::string method;    // "GET", "POST", ... as sent
  std::string target;    // the request target as sent
  std::string path;      // decoded path, without the query
  std::string rawPath;   // the path as sent (still percent-encoded)
  std::string rawQuery;  // after "?", "" when none
  Headers headers;
  std::string remoteAddr;                 // "127.0.0.1:51234", "[::1]:51234"
  std::optional<uint64_t> contentLength;  // stated length; none when chunked or absent
  bool chunked = false;                   // sent with chunked transfer encoding
  BodyReader* body = nullptr;             // never null while a handler runs
  std::vector<std::pair<std::string, std::string>> pathValues;  // filled by the router
  std::any context;  // set by middleware (the caller's identity), read by handlers

  std::string pathValue(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string query(std::string_view name) const;
};

// One piece of a response body: literal text; a byte range of an open file that the server
// copies straight from the file to the socket; or shared texts written one after another
// with `text` between each two, in gathered writes, without being copied into one buffer.
struct BodyPiece {
  std::string text;
  std::shared_ptr<const fs::File> file;
  uint64_t offset = 0;
  uint64_t length = 0;  // of the file range, or of the joined texts with their separators
  SharedTexts texts;

  uint64_t size() const { return file || texts ? length : text.size(); }
};

// A piece writing the texts joined by separator ("" for none); the texts must not be null.
BodyPiece joinedPiece(SharedTexts texts, std::string separator);

struct Response {
  int status = 200;
  Headers headers;
  std::vector<BodyPiece> body;

  uint64_t bodySize() const;
  void setText(std::string text);  // replaces the body by one text piece
};

// A response with the given status, Content-Type and body text.
Response textResponse(int status, std::string contentType, std::string body);

}  // namespace kavel::server
