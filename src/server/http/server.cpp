#include "server/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "server/http/connection.h"

namespace kavel::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct HttpServer::Impl {
  Impl(const Router& r, HttpServerOptions o) : state(r, o, workers), workers(o.maxWorkers) {}

  // Destroyed in reverse order: first the workers, waiting for running handlers while the
  // I/O context they post their answers to still exists; then the I/O context, whose
  // pending operations hold the last references to connections, which still unregister
  // themselves from the shared state.
  ServerState state;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t boundPort = 0;
  WorkerPool workers;

  void accept();
  void refuse(tcp::socket socket);
};

void fitToOpenFiles(HttpServerOptions& options);

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || state.stopped) return;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on accepting.
      log::printf("http: Accept error: {}; retrying", ec.message());
      auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    if (state.open.load() >= state.options.maxConnections && !state.evictIdle()) {
      refuse(std::move(socket));
    } else {
      startConnection(std::move(socket), state);
    }
    accept();
  });
}

// Answers a connection over the cap with 503 and closes it, without a connection object:
// the answer fits the socket's send buffer, so nothing here waits for the client.
void HttpServer::Impl::refuse(tcp::socket socket) {
  static const std::string kBusy = [] {
    std::string body = "503 Service Unavailable: too many connections\n";
    return fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Retry-After: 1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
  }();
  int fd = socket.native_handle();
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // What the client already sent is read away, so that closing does not reset the
  // connection before the answer arrives.
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  beast::error_code ec;
  socket.close(ec);
}

// Fits the caps of connections and uploads into the limit of open files, after raising the
// soft limit to the hard one: every connection takes a descriptor and every upload one more
// for its file, and a few stay for the data directory. Where the limit is too small for
// both, they share it in the ratio that was asked for.
void fitToOpenFiles(HttpServerOptions& options) {
  int64_t connections = std::max(options.maxConnections, 1);
  int64_t uploads = options.maxUploads > 0 ? options.maxUploads : connections;
  uploads = std::min(uploads, connections);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    constexpr rlim_t kReserved = 64;
    if (rl.rlim_cur != RLIM_INFINITY) {
      const int64_t budget =
          static_cast<int64_t>(std::max<rlim_t>(rl.rlim_cur, 2 * kReserved) - kReserved);
      if (connections + uploads > budget) {
        int64_t c = std::max<int64_t>(1, budget * connections / (connections + uploads));
        uploads = std::max<int64_t>(1, std::min(uploads, budget - c));
        connections = c;
      }
    }
  }
  options.maxConnections = static_cast<int>(connections);
  options.maxUploads = static_cast<int>(uploads);
}

HttpServer::HttpServer(const Router& router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::listen(std::string_view address) {
  auto listenErr = [&](std::string_view why) {
    return fail(ErrorKind::IO, "listen tcp {}: {}", address, why);
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return listenErr("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      size_t used = 0;
      p = std::stoul(port, &used);
      if (used != port.size() || p > 65535)
        return listenErr(fmt::format("address {}: invalid port", port));
    } catch (...) {
      return listenErr(fmt::format("address {}: invalid port", port));
    }
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return listenErr(ec ? ec.message() : "no such host");
    endpoint = results.begin()->endpoint();
  }

  auto& acc = impl_->acceptor;
  auto openOn = [&](const tcp::endpoint& ep) -> beast::error_code {
    beast::error_code e;
    if (acc.is_open()) acc.close(e);
    acc.open(ep.protocol(), e);
    if (e) return e;
    acc.set_option(net::socket_base::reuse_address(true), e);
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(net::ip::v6_only(false), e);
    e = {};
    acc.bind(ep, e);
    if (e) return e;
    acc.listen(net::socket_base::max_listen_connections, e);
    return e;
  };
  ec = openOn(endpoint);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ec = openOn(tcp::endpoint(tcp::v4(), endpoint.port()));
  }
  if (ec) {
    std::string op =
        ec == net::error::address_in_use || ec == net::error::access_denied ? "bind: " : "";
    // System errors read as the platform words them elsewhere ("address already in use").
    std::string why =
        ec.category() == beast::system_category() ? errnoText(ec.value()) : ec.message();
    return listenErr(op + why);
  }
  impl_->boundPort = acc.local_endpoint(ec).port();
  return {};
}

uint16_t HttpServer::port() const { return impl_->boundPort; }

Status HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return fail(ErrorKind::Invalid, "serve: not listening");
  auto& options = impl_->state.options;
  fitToOpenFiles(options);
  impl_->accept();
  int n = options.ioThreads;
  if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  // An exception out of a handler ends that handler (and with it, its connection); the
  // thread logs it and goes on serving the others.
  auto run = [this] {
    while (true) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        log::printf("http: {}", e.what());
      } catch (...) {
        log::printf("http: unknown exception");
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) {
    try {
      threads.emplace_back(run);
    } catch (const std::exception& e) {
      log::printf("http: cannot start an I/O thread: {}", e.what());
      break;
    }
  }
  run();
  for (auto& t : threads) t.join();
  return {};
}

void HttpServer::stop() {
  if (impl_->state.stopped.exchange(true)) return;
  net::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->ioc.stop();
}

}  // namespace kavel::server