// Routing of requests by method and path pattern. A pattern is a "/"-separated path whose
// segments are literals, `{name}` (one non-empty segment, read back with pathValue),
// `{name...}` (the rest of the path, "/" included, possibly empty) or a final `{$}` (the
// path ends with the preceding "/"). A GET route also answers HEAD. Segments are compared
// after percent-decoding, so "%2F" inside a segment never splits it.
//
// Each route carries who may call it and how its body is read (see RouteOptions), because
// the server must know both before it reads the body. The router is built once, before serving
// starts, and is read-only afterwards: any number of threads may call match concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/body_sink.h"
#include "server/http/message.h"

namespace kavel::server {

using Handler = std::function<Response(Request&)>;

// Decides on the request's header alone (method, path, headers, path values; no body yet)
// whether the caller may go on: nothing to go on, or the answer that refuses the request. It
// may leave what it learned in req.context for the handler (the caller's identity). It runs
// on an I/O thread, before one byte of the body is read, and must not block.
using Admission = std::function<std::optional<Response>(Request&)>;

struct RouteOptions {
  // The largest body the route takes; reading past it fails with kind TooLarge. 0: the
  // route takes no body, and a request that brings one is refused before it is read (411
  // when chunked, 413 otherwise). A route with a Handler has its whole body (at most 8 MiB)
  // read before the handler runs; a route with a BodyHandler takes it as it arrives.
  uint64_t bodyLimit = 0;
  // The handler may wait on the disk (flushes, renames): run it on a worker thread.
  bool blocking = false;
  // Runs before the body is read; empty admits everyone.
  Admission admit;
};

struct Route {
  enum class SegKind { Literal, Wildcard, Rest, End };
  struct Segment {
    SegKind kind;
    std::string text;  // the literal, or the wildcard's name
  };

  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  Handler handler;      // null on a route that streams its body
  BodyHandler openBody;  // set on a route that streams its body
  RouteOptions options;
};

struct RouteMatch {
  enum class Kind { Found, NotFound, MethodNotAllowed, Redirect };
  Kind kind = Kind::NotFound;
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> pathValues;
  std::string allow;     // MethodNotAllowed: "DELETE, GET, HEAD"
  std::string location;  // Redirect: the cleaned path (with the query)
};

class Router {
 public:
  // Adds a route; a malformed pattern is a programming error and aborts.
  void handle(std::string method, std::string_view pattern, Handler handler,
              RouteOptions options = {});
  // Adds a route whose body is streamed into the sink that `open` gives (see body_sink.h).
  // Such requests count as uploads, which the server caps.
  void handleBody(std::string method, std::string_view pattern, BodyHandler open,
                  RouteOptions options = {});

  // rawPath is the path as sent, still percent-encoded; rawQuery is kept on redirects.
  RouteMatch match(std::string_view method, std::string_view rawPath,
                   std::string_view rawQuery = {}) const;

  // Called on the request's thread once its response has been sent (or the connection
  // failed while sending it); the request logger hangs here.
  std::function<void(const Request&)> onComplete;

 private:
  std::vector<Route> routes_;
};

// The 404 and 405 answers of the router, as plain text.
Response notFoundResponse();
Response methodNotAllowedResponse(const std::string& allow);

}  // namespace kavel::server
