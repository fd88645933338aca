// A loopback HTTP server for the daemon's tests that answers GET requests from a table of
// paths (the session list, session archives) and counts what was asked. One thread serves
// the connections one after the other and closes each after its reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavel::testing {

class FakeServer {
 public:
  FakeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers GET path (query included) with 200, body and extra header lines ("Name: value");
  // unknown paths get 404 with a JSON error.
  void route(const std::string& path, std::string body, std::vector<std::string> headers = {}) {
    std::lock_guard lock(mu_);
    routes_[path] = Reply{std::move(body), std::move(headers)};
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The targets of the GET requests only (pushes are POSTs to the session list's path).
  std::vector<std::string> gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : requests()) n += r == path;
    return n;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = req.find(' ');
    const size_t sp2 = req.find(' ', sp1 + 1);
    const std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string body;
    std::string extra;
    int status = 200;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(target);
      if (req.starts_with("GET ")) gets_.push_back(target);
      if (auto it = routes_.find(target); it != routes_.end()) {
        body = it->second.body;
        for (const auto& h : it->second.headers) extra += h + "\r\n";
      } else {
        status = 404;
        body = "{\"error\":\"no such session\"}\n";
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       (status == 200 ? " OK" : " Not Found") +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n";
    std::string out = head + body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  struct Reply {
    std::string body;
    std::vector<std::string> headers;
  };
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> gets_;
};

}  // namespace kavel::testing
