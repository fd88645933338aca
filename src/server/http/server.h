// The HTTP/1.1 server on Boost.Beast/Asio: a listener, one connection object per client and
// a few I/O threads shared by all of them. It reads each request's header within a time
// limit (which also closes idle keep-alive connections), asks the Router which route
// answers, reads or streams the body as the route asks, runs the handler and writes its
// Response, copying file pieces straight from the file to the socket. It knows nothing of
// what the handlers do.
//
// Handlers that stream their body or may block run on a WorkerPool thread; all others run on
// an I/O thread and must not block. listen and serve are called once, from one thread; stop
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "server/http/router.h"

namespace kavel::server {

struct HttpServerOptions {
  // Time allowed for a request's header to arrive, counted from the moment the server waits
  // for it; a connection that stays idle that long is closed.
  std::chrono::milliseconds headerTimeout{10'000};
  // I/O threads; 0 picks a few by the number of processors.
  int ioThreads = 0;
};

class HttpServer {
 public:
  HttpServer(const Router& router, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on a "host:port" address: ":8580" is every interface, "[::1]:0" picks a
  // free port. Errors read "listen tcp ADDR: REASON".
  Status listen(std::string_view address);
  // The bound port, after listen.
  uint16_t port() const;
  // Serves until stop is called (then returns success) or accepting fails for good.
  Status serve();
  void stop();

  struct Impl;  // the Asio state, opaque to callers

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavel::server
