// One accepted client connection of the HTTP server, and the state every connection of one
// server shares. Internal to the HTTP engine: server.cpp accepts sockets and hands each one
// to startConnection, which owns it from then on. A connection is the request reader: it
// reads each request's header, asks the Router which route answers and whether the caller is
// admitted, then either reads the whole body and runs the handler (on a worker thread when
// the route blocks), or, for a route that streams its body, takes one of the upload places
// and feeds the body to the route's BodySink as it arrives, all on the I/O thread, running
// only the sink's disk work on a worker once the body is in. A ResponseWriter
// (response_writer.h) then writes the Response under a head from formatResponseHead
// (response_head.h).
// Every phase has a deadline (see HttpServerOptions), so a stalled client costs a socket
// until its deadline, never a thread or memory for good.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "server/http/router.h"
#include "server/http/server.h"
#include "server/http/worker_pool.h"

namespace kavel::server {

// A connection that can be closed to make room while it waits for a request.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Closes the connection if it is still waiting for a request header; any thread.
  virtual void evict() = 0;
  virtual std::weak_ptr<Evictable> weakSelf() = 0;

 private:
  friend struct ServerState;
  // Its place in ServerState::idle while it waits for a request; guarded by idleMu.
  std::optional<std::list<std::weak_ptr<Evictable>>::iterator> idleEntry_;
};

struct ServerState {
  ServerState(const Router& r, HttpServerOptions o, WorkerPool& w)
      : router(r), options(o), workers(w) {}

  // Records whether a connection waits for a request header (and so may be evicted).
  void markIdle(Evictable& conn, bool idle);
  // Closes the connection that has waited longest for a request; false when none waits.
  bool evictIdle();
  // Takes one of the places for uploads in flight; false when all are taken.
  bool acquireUpload();
  void releaseUpload();

  const Router& router;
  HttpServerOptions options;
  std::atomic<bool> stopped{false};
  std::atomic<int> open{0};     // connections alive
  std::atomic<int> uploads{0};  // streamed bodies being received or stored
  std::mutex idleMu;
  std::list<std::weak_ptr<Evictable>> idle;  // oldest first
  WorkerPool& workers;
};

// Starts serving requests on socket; the connection lives until the client leaves or a
// deadline passes.
void startConnection(boost::asio::ip::tcp::socket&& socket, ServerState& server);

}  // namespace kavel::server
