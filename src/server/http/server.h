// The HTTP/1.1 server on Boost.Beast/Asio: a listener, one connection object per client and
// a few I/O threads shared by all of them. It reads each request's header within a time
// limit (which also closes idle keep-alive connections), asks the Router which route
// answers, reads or streams the body as the route asks, runs the handler and writes its
// Response, copying file pieces straight from the file to the socket. It knows nothing of
// what the handlers do.
//
// Streamed bodies (uploads) are read on the I/O threads into the route's BodySink, whose disk
// work runs on a WorkerPool thread once the body is in; handlers that may block run there
// too; all others run on an I/O thread and must not block. Every phase of a connection has a deadline, memory per
// connection is bounded before the route admits the caller, and open connections and worker
// threads are capped (see HttpServerOptions); an exception in a handler or an I/O thread is
// logged and ends at most its connection. listen and serve are called once, from one thread;
// stop may be called from any thread.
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
  // for it.
  std::chrono::milliseconds headerTimeout{10'000};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{10'000};
  // A request whose body brings no byte for this long is ended.
  std::chrono::milliseconds bodyTimeout{60'000};
  // A response the client takes no byte of for this long is ended.
  std::chrono::milliseconds writeTimeout{60'000};
  // Open connections at most. At the cap a connection waiting for a request is closed to
  // make room for a new one; when none waits, the new one is answered 503 and closed. The
  // server lowers it to what its limit of open files allows.
  int maxConnections = 1024;
  // Uploads (streamed bodies) in flight at most; each costs a socket, a file and a small
  // buffer, and no thread while its body arrives. Past the cap a new upload is answered 503
  // with Retry-After before its body is read. 0: as many as the connections, as far as the
  // limit of open files leaves a descriptor for each one's file.
  int maxUploads = 0;
  // Worker threads at most, for handlers that wait for the disk (and for the disk work of
  // an upload once its body is in); a request that finds them all busy is answered 503 with
  // Retry-After.
  int maxWorkers = 32;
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
