#include "server/http/server.h"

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
  Impl(const Router& r, HttpServerOptions o) : state(r, o) {}

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t boundPort = 0;
  // Declared last, so destroyed first: its worker pool waits for running handlers while
  // the I/O context they post their answers to still exists.
  ServerState state;

  void accept();
};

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
    startConnection(std::move(socket), state);
    accept();
  });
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
  impl_->accept();
  int n = impl_->state.options.ioThreads;
  if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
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