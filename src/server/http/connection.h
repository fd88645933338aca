// One accepted client connection of the HTTP server, and the state every connection of one
// server shares. Internal to the HTTP engine: server.cpp accepts sockets and hands each one
// to startConnection, which owns it from then on. A connection reads each request's header,
// asks the Router which route answers, reads or streams the body as the route asks, runs the
// handler (on a worker thread when the route streams or blocks) and writes the Response,
// copying file pieces straight from the file to the socket.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.h"
#include "server/http/server.h"
#include "server/http/worker_pool.h"

namespace kavel::server {

struct ServerState {
  ServerState(const Router& r, HttpServerOptions o) : router(r), options(o) {}

  const Router& router;
  HttpServerOptions options;
  std::atomic<bool> stopped{false};
  WorkerPool workers;
};

// Starts serving requests on socket; the connection lives until the client leaves or a
// deadline passes.
void startConnection(boost::asio::ip::tcp::socket&& socket, ServerState& server);

}  // namespace kavel::server
