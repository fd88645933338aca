/*
 * Implements the loopback HTTP/1.1 test server declared in test_http_server.h. The constructor
 * listens on an ephemeral loopback port and starts an accepting thread, which polls every 50 ms so
 * it notices the destructor's stop flag. Each accepted connection gets its own worker running
 * serve: it parses request heads, reads Content-Length or chunked bodies through Reader, records
 * each request and writes the handler's canned reply. The mutex mu_ guards requests_, connections_
 * and workers_. The destructor first stops accepting, then shuts down open connections to unblock
 * the workers before joining them.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/digest.h"
#include "platform/text.h"

namespace kavel::testing {

namespace {

// The loop is needed because send may write fewer bytes than asked. MSG_NOSIGNAL turns a peer that
// has closed into an error return instead of a SIGPIPE that would end the test process. A zero or
// negative return stops the loop with false.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (k <= 0) return false;
    data.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// Buffered reading from a connection with a receive time-out.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Reads until the buffer holds `delim`; returns the text before it and consumes both.
  bool readUntil(std::string_view delim, std::string& out) {
    for (;;) {
      if (auto i = buf_.find(delim); i != std::string::npos) {
        out = buf_.substr(0, i);
        buf_.erase(0, i + delim.size());
        return true;
      }
      // fill fails on end of stream, on an error, or on the 10-second SO_RCVTIMEO set by
      // acceptLoop, so a silent client ends the connection instead of blocking the worker forever.
      if (!fill()) return false;
    }
  }

  // Hands exactly n bytes to sink in pieces.
  bool readN(uint64_t n, const std::function<void(std::string_view)>& sink) {
    while (n > 0) {
      // The socket is read only once the buffer is empty, so bytes already buffered past the
      // request head are consumed first.
      if (buf_.empty() && !fill()) return false;
      // For example, n = 100000 with 65536 bytes buffered hands over 65536, then refills for the
      // remaining 34464.
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      sink(std::string_view(buf_).substr(0, k));
      buf_.erase(0, k);
      n -= k;
    }
    return true;
  }

 private:
  bool fill() {
    // One recv of at most 64 KiB per call, appended to buf_.
    char tmp[64 * 1024];
    ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }

  int fd_;
  std::string buf_;
};

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names are compared lower-cased, so "content-length" matches "Content-Length". For a repeated
    // header, the first one wins.
    if (toLower(k) == toLower(name)) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return toLower(kv.first) == toLower(name); });
}

TestHttpServer::TestHttpServer(Handler handler, size_t keepBodyBytes)
    : handler_(std::move(handler)), keep_(keepBodyBytes) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname reads back the one it chose.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts only after the socket is listening and port_ is known, because acceptLoop
  // polls listenFd_.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  stop_ = true;
  // Joining the acceptor first ensures no worker is added to workers_ while the workers are being
  // joined below.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // shutdown, unlike close, wakes a worker blocked in recv. The worker then closes the
    // descriptor and removes it from connections_ itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::string TestHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> TestHttpServer::requests() {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so tests can read while workers keep appending.
  return requests_;
}

void TestHttpServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms poll time-out bounds how long destruction waits for this loop to see stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    connections_.push_back(fd);
    // Workers are kept until destruction, so workers_ grows with every connection accepted.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  Reader in(fd);
  for (;;) {
    std::string head;
    // A request head ends at the blank line. Failing to find it, because the peer closed or the
    // read timed out, ends the connection.
    if (!in.readUntil("\r\n\r\n", head)) break;
    RecordedRequest req;
    auto lines = split(head, '\n');
    for (auto& l : lines) {
      // Lines were split on '\n' alone, so the '\r' of each CRLF is dropped here.
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    auto first = split(lines[0], ' ');
    if (first.size() >= 2) {
      req.method = first[0];
      req.target = first[1];
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      // Lines without a colon are skipped, and header values are trimmed of surrounding space.
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(lines[i].substr(0, colon), trimSpace(lines[i].substr(colon + 1)));
    }

    if (early_) {
      if (auto reply = early_(req)) {
        {
          std::lock_guard lock(mu_);
          // An early-answered request is recorded with only its head, so its body fields stay
          // empty and zero.
          requests_.push_back(req);
        }
        std::string out =
            fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply->status, reply->reason);
        for (const auto& [k, v] : reply->headers) out += fmt::format("{}: {}\r\n", k, v);
        out += fmt::format("Content-Length: {}\r\n\r\n{}", reply->body.size(), reply->body);
        sendAll(fd, out);
        // A lingering close, as servers do after refusing a body: stop writing, then drain
        // what the client still sends so its view of the reply is not reset away.
        ::shutdown(fd, SHUT_WR);
        char sink[64 * 1024];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        break;
      }
    }

    Sha256 digest;
    auto sink = [&](std::string_view piece) {
      digest.update(piece);
      req.bodySize += piece.size();
      bytesReceived_ += piece.size();
      // Size and digest cover every byte, but only the first keep_ bytes are kept. With keep_ = 10
      // and two 8-byte pieces, the first is appended whole and only 2 bytes of the second.
      if (req.body.size() < keep_) req.body.append(piece.substr(0, keep_ - req.body.size()));
    };
    bool ok = true;
    // Chunked framing is checked first, so it wins when Content-Length is also present.
    if (toLower(req.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      req.chunked = true;
      for (;;) {
        std::string sizeLine;
        if (!in.readUntil("\r\n", sizeLine)) {
          ok = false;
          break;
        }
        // The chunk size is hexadecimal, and stoull stops at the first character that is not a hex
        // digit.
        uint64_t n = std::stoull(sizeLine, nullptr, 16);
        std::string crlf;
        if (n == 0) {
          // A zero-size chunk ends the body; only the empty line after it is consumed.
          ok = in.readUntil("\r\n", crlf);  // no trailers are sent by the client
          break;
        }
        if (!in.readN(n, sink) || !in.readUntil("\r\n", crlf)) {
          ok = false;
          break;
        }
      }
    } else if (auto cl = req.header("Content-Length"); !cl.empty()) {
      // When neither header is present, the body is taken as empty.
      ok = in.readN(std::stoull(cl), sink);
    }
    req.bodySha256 = digest.hexDigest();
    // A request whose body could not be read in full is not recorded.
    if (!ok) break;

    {
      std::lock_guard lock(mu_);
      // The request is recorded before the handler runs, so tests see it even when the reply hangs
      // up or is delayed.
      requests_.push_back(req);
    }
    CannedReply reply = handler_(req);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.hangUp) break;
    if (!reply.raw.empty()) {
      sendAll(fd, reply.raw);
      break;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
    for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
    // The declared length counts the body, the generated bytes and declaredExtra. For example,
    // body 5, generated 1000 and extra 10 declare 1015 but send 1005.
    uint64_t length = reply.body.size() + reply.generatedBytes + reply.declaredExtra;
    // HEAD requests and statuses 204 and 304 get no Content-Length, though any body set on the
    // reply is still written.
    bool noBody = reply.status == 204 || reply.status == 304 || req.method == "HEAD";
    if (!noBody) out += fmt::format("Content-Length: {}\r\n", length);
    out += "\r\n";
    out += reply.body;
    if (!sendAll(fd, out)) break;
    std::string piece(64 * 1024, '\0');
    for (uint64_t sent = 0; sent < reply.generatedBytes;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), reply.generatedBytes - sent));
      // Bytes are computed from the absolute offset, so the pattern continues across pieces.
      for (size_t i = 0; i < k; ++i) piece[i] = generatedByte(sent + i);
      if (!sendAll(fd, std::string_view(piece).substr(0, k))) break;
      sent += k;
    }
    if (reply.declaredExtra > 0) break;  // cut the body short by closing
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed by the destructor's bookkeeping only once: remove it here.
  std::lock_guard lock(mu_);
  // The descriptor is erased and closed while mu_ is held, so the destructor's shutdown loop
  // cannot reach a closed or reused descriptor.
  std::erase(connections_, fd);
  ::close(fd);
}

// A TCP socket bound to an ephemeral loopback port: its descriptor and the port.
std::pair<int, int> bindEphemeralLoopback() {
  // Binds the same way as the constructor, but never listens.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

int unusedPort() {
  // Bound but never listening, and kept open so nothing else takes the port: connecting to
  // it is refused for as long as the test runs.
  return bindEphemeralLoopback().second;
}

int freePort() {
  auto [fd, port] = bindEphemeralLoopback();
  ::close(fd);
  // Once the descriptor is closed the port is free again, so another process can take it before
  // the test's server binds it.
  return port;
}

}  // namespace kavel::testing
