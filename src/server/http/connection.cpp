#include "server/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "server/http/text.h"

namespace kavel::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// The read buffer never grows past this: a request header and what arrived with it.
constexpr size_t kMaxReadBuffer = kMaxHeaderBytes + (64 << 10);
// While a body is read the buffer holds at most this much, which also bounds the length of
// a chunk-size line (with its extensions): a longer one has no room to arrive in.
constexpr size_t kMaxChunkLine = 64 << 10;
// Buffered bodies are capped whatever the route says; only streamed routes take more.
constexpr uint64_t kMaxBufferedBody = 8 << 20;
// The first bytes of a streamed body are read on the I/O thread before a worker thread is
// taken for it, so that a client stalling at the start of its body costs no thread.
constexpr uint64_t kStreamReadAhead = 64 << 10;
// How long a connection that is closed with part of a request body unread keeps reading
// (and dropping) it, so the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kSendfileChunk = 4 << 20;
// One gathered write takes at most this many buffers (the kernel's limit) and stops adding
// them past this many bytes, more than a socket takes at once.
constexpr size_t kMaxGather = 1024;  // IOV_MAX
constexpr size_t kGatherBytes = 4 << 20;

std::string remoteText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

// A value fit for a header line: line breaks become spaces so no handler can end the line.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// What the server assumes a body is when its handler does not say.
std::string sniffContentType(const Response& r) {
  for (const auto& p : r.body) {
    if (p.file || p.texts) return "application/octet-stream";
    for (unsigned char c : p.text) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
        return "application/octet-stream";
      }
    }
  }
  return "text/plain; charset=utf-8";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class Connection;

// A stalled body read on a worker thread gives up after the body deadline; it wakes this
// often to notice a server that is stopping.
constexpr auto kPollSlice = std::chrono::milliseconds(250);

// The body of a streamed route, read on the handler's thread while the connection has no
// other operation in flight: first the bytes read ahead on the I/O thread, then straight
// from the socket, each wait bounded by the body deadline.
class SocketBodyReader : public BodyReader {
 public:
  SocketBodyReader(Connection& conn, uint64_t limit, std::string readAhead);
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Result<size_t> readDirect(char* buf, size_t cap);
  Result<size_t> readChunked(char* buf, size_t cap);

  Connection& conn_;
  std::string readAhead_;
  size_t readAheadPos_ = 0;
  // A body of stated length is read straight from the socket into the caller's buffer; the
  // parser is needed only to take chunked bodies apart.
  bool direct_ = false;
  uint64_t remaining_ = 0;
  uint64_t limit_;
  uint64_t total_ = 0;
};

// A body the server read before the handler ran. It holds up to limit + 1 bytes so that a
// body longer than the limit is told apart from one of exactly the limit.
class BufferedBodyReader : public BodyReader {
 public:
  BufferedBodyReader(std::string data, uint64_t limit) : data_(std::move(data)), limit_(limit) {}
  Result<size_t> read(char* buf, size_t n) override {
    uint64_t end = std::min<uint64_t>(data_.size(), limit_);
    if (pos_ >= end) {
      if (data_.size() > limit_ && n > 0) {
        return fail(ErrorKind::TooLarge, "http: request body too large");
      }
      return size_t{0};
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, end - pos_));
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  uint64_t limit_;
  uint64_t pos_ = 0;
};

Response plainResponse(int status, std::string_view text) {
  return textResponse(status, "text/plain; charset=utf-8", std::string(text));
}

// A parser error in a request body: the client's fault, answered 400.
Error bodyError(beast::error_code ec) {
  if (ec == net::error::eof || ec == http::error::partial_message) {
    return Error(ErrorKind::IO, "read request body: unexpected EOF");
  }
  if (ec == http::error::buffer_overflow) {
    return Error(ErrorKind::Invalid, "read request body: chunk line too long");
  }
  if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
    return Error(ErrorKind::Invalid, "read request body: " + ec.message());
  }
  return Error(ErrorKind::IO, "read request body: " + ec.message());
}

class Connection : public Evictable, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, ServerState& server)
      : stream_(std::move(socket)), server_(server), waitTimer_(stream_.get_executor()) {
    ++server_.open;
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : remoteText(ep);
    auto& sock = stream_.socket();
    sock.set_option(tcp::no_delay(true), ec);
    // A peer that vanished (a laptop that slept, a cable pulled) is noticed by the kernel
    // even on a connection that waits for nothing.
    sock.set_option(net::socket_base::keep_alive(true), ec);
    int idle = 60, interval = 15, count = 4;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }

  ~Connection() override {
    server_.markIdle(*this, false);
    --server_.open;
  }

  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Connection::readHeader, shared_from_this()));
  }

  void evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Header) self->closeNow();
    });
  }

  std::weak_ptr<Evictable> weakSelf() override { return weak_from_this(); }

 private:
  friend class SocketBodyReader;
  enum class Phase { Header, Body, Handler, Response, Closing };

  const HttpServerOptions& options() const { return server_.options; }

  void readHeader() {
    phase_ = Phase::Header;
    parser_.emplace();
    directBodyDone_ = false;
    expectContinue_ = false;
    parser_->header_limit(kMaxHeaderBytes);
    // Limits are the routes' business. (Boost 1.74 treats boost::none here as a limit of
    // zero, so the largest value stands for no limit.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    req_ = Request{};
    route_ = nullptr;
    reader_.reset();
    bodyBuf_ = std::string();
    // A large header of an earlier request leaves no large buffer behind on an idle
    // connection.
    if (buffer_.size() == 0 && buffer_.capacity() > kMaxChunkLine) buffer_.shrink_to_fit();
    buffer_.max_size(std::max(buffer_.size(), kMaxReadBuffer));
    server_.markIdle(*this, true);
    stream_.expires_after(requests_ == 0 ? options().headerTimeout : options().idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, size_t) {
    server_.markIdle(*this, false);
    ++requests_;
    if (ec) {
      // A client that leaves or stays silent is simply dropped; a malformed request gets
      // an answer first.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == net::error::eof || ec == net::error::connection_reset ||
          ec == net::error::operation_aborted || ec == http::error::partial_message) {
        return closeNow();
      }
      bool tooBig = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      closeAfter_ = true;
      logged_ = true;  // not a request the router saw
      return respond(tooBig ? plainResponse(431, "431 Request Header Fields Too Large")
                            : plainResponse(400, "400 Bad Request"));
    }
    stream_.expires_never();
    phase_ = Phase::Body;
    logged_ = false;
    closeAfter_ = false;

    auto& msg = parser_->get();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    req_.remoteAddr = remote_;
    for (const auto& f : msg) {
      req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    if (auto cl = parser_->content_length()) req_.contentLength = *cl;
    req_.chunked = parser_->chunked();
    if (!splitTarget()) {
      closeAfter_ = true;
      logged_ = true;
      return respond(plainResponse(400, "400 Bad Request"));
    }

    std::string expect = req_.headers.get("Expect");
    if (!expect.empty() && !iequals(expect, "100-continue")) {
      closeAfter_ = true;
      return respond(plainResponse(417, "Expectation Failed\n"));
    }
    expectContinue_ = !expect.empty() && !parser_->is_done();

    RouteMatch m = server_.router.match(req_.method, req_.rawPath, req_.rawQuery);
    switch (m.kind) {
      case RouteMatch::Kind::NotFound:
        return respond(notFoundResponse());
      case RouteMatch::Kind::MethodNotAllowed:
        return respond(methodNotAllowedResponse(m.allow));
      case RouteMatch::Kind::Redirect: {
        Response r = textResponse(301, "text/html; charset=utf-8", "");
        if (req_.method == "GET")
          r.setText("<a href=\"" + m.location + "\">Moved Permanently</a>.\n\n");
        r.headers.set("Location", m.location);
        return respond(std::move(r));
      }
      case RouteMatch::Kind::Found:
        break;
    }
    route_ = m.route;
    req_.pathValues = std::move(m.pathValues);
    const RouteOptions& opt = route_->options;

    // Who asks is settled on the header alone, before one byte of the body is read or
    // buffered for them.
    if (opt.admit) {
      std::optional<Response> refusal;
      try {
        refusal = opt.admit(req_);
      } catch (const std::exception& e) {
        log::printf("http: panic admitting {}: {}", remote_, e.what());
        refusal = plainResponse(500, "Internal Server Error\n");
      }
      if (refusal) return respond(std::move(*refusal));
    }

    if (!parser_->is_done() && opt.bodyLimit == 0) {
      // A route that takes no body refuses one rather than reading it.
      return respond(req_.chunked ? plainResponse(411, "411 Length Required\n")
                                  : plainResponse(413, "413 Request Entity Too Large\n"));
    }

    // The body is read here, on the I/O thread under the body deadline: all of it (up to
    // the route's limit) for a buffered route, its first bytes for a streamed one, so that a
    // client stalling at the start of its body holds no worker thread. The buffer grows
    // with what arrives and never past the stated length.
    bodyCap_ =
        std::min<uint64_t>(opt.bodyLimit + 1, opt.streamBody ? kStreamReadAhead : kMaxBufferedBody);
    if (req_.contentLength) bodyCap_ = std::min<uint64_t>(bodyCap_, *req_.contentLength);
    // A stated length over the limit is the handler's to refuse at once, in its own words.
    if (opt.streamBody && !expectContinue_ && req_.contentLength &&
        *req_.contentLength > opt.bodyLimit) {
      bodyCap_ = 0;
    }
    bodyGot_ = 0;
    if (parser_->is_done() || bodyCap_ == 0) return dispatch();
    if (expectContinue_) {
      expectContinue_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options().writeTimeout);
      return net::async_write(stream_, net::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->closeNow();
                                self->readBufferedBody();
                              });
    }
    readBufferedBody();
  }

  // Splits the target into path and query; false when it is not a path the server can
  // decode.
  bool splitTarget() {
    std::string_view t = req_.target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
      auto slash = t.find('/', t.find("//") + 2);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    req_.rawPath = std::string(t.substr(0, q));
    req_.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
    if (req_.rawPath.empty() || req_.rawPath.front() != '/') {
      // "OPTIONS *" and other forms fall through to the router's 404.
      req_.path = req_.rawPath;
      return req_.method == "OPTIONS" || !req_.rawPath.empty();
    }
    auto decoded = percentDecode(req_.rawPath, false);
    if (!decoded) return false;
    req_.path = std::move(*decoded);
    return true;
  }

  void readBufferedBody() {
    if (bodyGot_ == bodyBuf_.size()) {
      // Grows by doubling from a small start, so a short chunked body costs little.
      uint64_t next = std::max<uint64_t>(bodyBuf_.size() * 2, 16 * 1024);
      bodyBuf_.resize(static_cast<size_t>(std::min<uint64_t>(next, bodyCap_)));
    }
    // A chunk-size line longer than this has no room to arrive in, which fails the read.
    buffer_.max_size(std::max(buffer_.size(), kMaxChunkLine));
    auto& body = parser_->get().body();
    body.data = bodyBuf_.data() + bodyGot_;
    body.size = bodyBuf_.size() - bodyGot_;
    stream_.expires_after(options().bodyTimeout);
    http::async_read_some(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Connection::onBufferedBody, shared_from_this()));
  }

  void onBufferedBody(beast::error_code ec, size_t) {
    if (ec == http::error::need_buffer) ec = {};
    auto& body = parser_->get().body();
    bodyGot_ = bodyBuf_.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    stream_.expires_never();
    if (ec) {
      Error e = bodyError(ec);
      // A malformed body is answered; a client that went away or stalled is not.
      if (e.kind() != ErrorKind::Invalid) return closeNow();
      return respond(plainResponse(400, "400 Bad Request: " + e.message() + "\n"));
    }
    if (!parser_->is_done() && bodyGot_ < bodyCap_) return readBufferedBody();
    bodyBuf_.resize(bodyGot_);
    dispatch();
  }

  // Runs the handler, on this thread or on a worker as the route asks.
  void dispatch() {
    const RouteOptions& opt = route_->options;
    if (opt.streamBody && !parser_->is_done()) {
      reader_ = std::make_unique<SocketBodyReader>(*this, opt.bodyLimit, std::move(bodyBuf_));
    } else {
      reader_ = std::make_unique<BufferedBodyReader>(std::move(bodyBuf_), opt.bodyLimit);
    }
    req_.body = reader_.get();
    if (!opt.streamBody && !opt.blocking) return respond(runHandler());
    phase_ = Phase::Handler;
    bool started = server_.workers.tryRun([self = shared_from_this()] {
      Response r = self->runHandler();
      net::post(self->stream_.get_executor(),
                [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
    });
    if (started) return;
    reader_.reset();
    req_.body = nullptr;
    Response busy = plainResponse(503, "503 Service Unavailable\n");
    busy.headers.set("Retry-After", "1");
    closeAfter_ = true;
    respond(std::move(busy));
  }

  Response runHandler() {
    try {
      return route_->handler(req_);
    } catch (const std::exception& e) {
      log::printf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      log::printf("http: panic serving {}", remote_);
    }
    closeAfter_ = true;
    return plainResponse(500, "Internal Server Error\n");
  }

  void respond(Response r) {
    phase_ = Phase::Response;
    res_ = std::move(r);
    bool bodyComplete =
        parser_ && parser_->is_header_done() && (parser_->is_done() || directBodyDone_);
    if (!bodyComplete) closeAfter_ = true;
    if (parser_ && parser_->is_header_done() && !parser_->get().keep_alive()) closeAfter_ = true;
    if (server_.stopped) closeAfter_ = true;

    head_.clear();
    int status = res_.status;
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head_ +=
        fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
    bool noBody = bodyless(status);
    if (noBody) {
      res_.body.clear();
      res_.headers.remove("Content-Length");
      res_.headers.remove("Transfer-Encoding");
    } else {
      if (!res_.headers.has("Content-Type") && res_.bodySize() > 0) {
        res_.headers.set("Content-Type", sniffContentType(res_));
      }
      res_.headers.set("Content-Length", std::to_string(res_.bodySize()));
    }
    if (!res_.headers.has("Date")) res_.headers.set("Date", formatHTTPDate(now()));
    res_.headers.remove("Connection");
    if (closeAfter_) res_.headers.set("Connection", "close");
    for (const auto& [name, value] : res_.headers.all()) {
      if (!validFieldName(name)) continue;
      head_ += name;
      head_ += ": ";
      head_ += headerValue(value);
      head_ += "\r\n";
    }
    head_ += "\r\n";
    if (req_.method == "HEAD") res_.body.clear();
    piece_ = 0;
    item_ = 0;
    fileSent_ = 0;
    headSent_ = false;
    writeNext();
  }

  // Writes the header and the body pieces in order: text (literal, and shared texts with
  // their separators) in gathered writes, file pieces with sendfile. Every wait for the
  // client to take more bytes is bounded by the write deadline, so a client that stops
  // reading is dropped, never kept.
  void writeNext() {
    fillGather();
    if (!gather_.empty()) return writeGathered();
    if (piece_ < res_.body.size()) return sendFile();
    finish({});
  }

  // The next batch of text to write, up to the first file piece: buffers pointing into the
  // response (nothing is copied), at most what one sendmsg takes.
  void fillGather() {
    gather_.clear();
    gatherPos_ = 0;
    size_t bytes = 0;
    auto add = [&](std::string_view text) {
      if (text.empty()) return;
      gather_.push_back(iovec{const_cast<char*>(text.data()), text.size()});
      bytes += text.size();
    };
    if (!headSent_) {
      add(head_);
      headSent_ = true;
    }
    auto room = [&] { return gather_.size() + 2 <= kMaxGather && bytes < kGatherBytes; };
    while (piece_ < res_.body.size() && room()) {
      const BodyPiece& p = res_.body[piece_];
      if (p.file) break;
      if (!p.texts) {
        add(p.text);
        ++piece_;
        continue;
      }
      const auto& items = p.texts->views();
      for (; item_ < items.size() && room(); ++item_) {
        if (item_ > 0) add(p.text);
        add(items[item_]);
      }
      if (item_ < items.size()) break;
      ++piece_;
      item_ = 0;
    }
  }

  void writeGathered() {
    auto& sock = stream_.socket();
    beast::error_code ec;
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    size_t sentNow = 0;
    for (;;) {
      while (gatherPos_ < gather_.size() && gather_[gatherPos_].iov_len == 0) ++gatherPos_;
      if (gatherPos_ == gather_.size()) {
        fillGather();
        if (gather_.empty()) {
          if (piece_ < res_.body.size()) return sendFile();
          return finish({});
        }
        continue;
      }
      msghdr msg{};
      msg.msg_iov = gather_.data() + gatherPos_;
      msg.msg_iovlen = gather_.size() - gatherPos_;
      ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL);
      if (n > 0) {
        sentNow += static_cast<size_t>(n);
        for (size_t left = static_cast<size_t>(n); left > 0; ++gatherPos_) {
          iovec& v = gather_[gatherPos_];
          size_t k = std::min(left, v.iov_len);
          v.iov_base = static_cast<char*>(v.iov_base) + k;
          v.iov_len -= k;
          left -= k;
          if (v.iov_len > 0) break;
        }
        // Give other connections on this thread a turn now and then.
        if (sentNow >= 4 * kSendfileChunk) {
          return net::post(
              stream_.get_executor(),
              beast::bind_front_handler(&Connection::writeGathered, shared_from_this()));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return awaitWritable(&Connection::writeGathered);
      }
      return finish(beast::error_code(errno, beast::system_category()));
    }
  }

  void sendFile() {
    const BodyPiece& p = res_.body[piece_];
    auto& sock = stream_.socket();
    beast::error_code ec;
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    size_t sentNow = 0;
    while (fileSent_ < p.length) {
      off_t off = static_cast<off_t>(p.offset + fileSent_);
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(p.length - fileSent_, kSendfileChunk));
      ssize_t n = ::sendfile(sock.native_handle(), p.file->fd(), &off, chunk);
      if (n > 0) {
        fileSent_ += static_cast<uint64_t>(n);
        sentNow += static_cast<size_t>(n);
        // Give other connections on this thread a turn now and then.
        if (sentNow >= 4 * kSendfileChunk) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return finish(beast::error_code(errno, beast::system_category()));
      }
      if (n == 0) {
        // The file ended before the length that was promised: the reply cannot be
        // completed, so the connection is dropped rather than left short.
        return finish(net::error::eof);
      }
      break;
    }
    if (fileSent_ >= p.length) {
      ++piece_;
      fileSent_ = 0;
      return writeNext();
    }
    if (sentNow > 0) {
      // Progress: go on after other connections had their turn.
      return net::post(stream_.get_executor(),
                       beast::bind_front_handler(&Connection::sendFile, shared_from_this()));
    }
    awaitWritable(&Connection::sendFile);
  }

  // The socket is full: waits until the client takes bytes, but not past the write
  // deadline, then goes on with `next`.
  void awaitWritable(void (Connection::*next)()) {
    auto& sock = stream_.socket();
    uint64_t gen = ++waitGen_;
    waitTimer_.expires_after(options().writeTimeout);
    waitTimer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->waitGen_) return;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    sock.async_wait(tcp::socket::wait_write,
                    [self = shared_from_this(), next](beast::error_code ec) {
                      ++self->waitGen_;
                      self->waitTimer_.cancel();
                      if (ec) return self->finish(ec);
                      ((*self).*next)();
                    });
  }

  void finish(beast::error_code ec) {
    if (!logged_ && server_.router.onComplete) server_.router.onComplete(req_);
    logged_ = true;
    res_ = Response{};
    reader_.reset();
    if (ec) return closeNow();
    if (closeAfter_) return closeGracefully();
    readHeader();
  }

  void closeNow() {
    phase_ = Phase::Closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Stops sending and reads whatever the client still sends for a moment, so that a reply
  // given before the whole request body arrived reaches the client instead of a reset.
  void closeGracefully() {
    phase_ = Phase::Closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    lingerUntil_ = std::chrono::steady_clock::now() + kLingerTime;
    drain();
  }

  void drain() {
    stream_.expires_at(lingerUntil_);
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  // Waits on a worker thread until the socket has bytes to read, up to the body deadline.
  Status waitReadable() {
    auto deadline = std::chrono::steady_clock::now() + options().bodyTimeout;
    while (true) {
      if (server_.stopped) return fail(ErrorKind::IO, "read request body: server is stopping");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return fail(
            ErrorKind::IO, "read request body: no data for {} s",
            std::chrono::duration_cast<std::chrono::seconds>(options().bodyTimeout).count());
      }
      pollfd p{stream_.socket().native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return fail(sysError("poll", "request body", errno));
    }
  }

  // The socket as a synchronous stream whose every read waits at most the body deadline,
  // for the parser of a chunked body on a worker thread.
  struct DeadlineSocket {
    Connection& conn;
    template <class Buffers>
    size_t read_some(const Buffers& b, beast::error_code& ec) {
      if (!conn.waitReadable()) {
        ec = net::error::timed_out;
        return 0;
      }
      return conn.stream_.socket().read_some(b, ec);
    }
    template <class Buffers>
    size_t read_some(const Buffers& b) {
      beast::error_code ec;
      size_t n = read_some(b, ec);
      if (ec) throw beast::system_error(ec);
      return n;
    }
  };

  beast::tcp_stream stream_;
  ServerState& server_;
  std::string remote_;
  Phase phase_ = Phase::Header;
  uint64_t requests_ = 0;
  beast::flat_buffer buffer_{kMaxReadBuffer};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Request req_;
  const Route* route_ = nullptr;
  std::unique_ptr<BodyReader> reader_;
  std::string bodyBuf_;
  uint64_t bodyCap_ = 0;
  uint64_t bodyGot_ = 0;
  bool expectContinue_ = false;
  bool directBodyDone_ = false;  // a streamed body was read to its end past the parser
  Response res_;
  std::string head_;
  std::vector<iovec> gather_;
  size_t gatherPos_ = 0;
  size_t piece_ = 0;
  size_t item_ = 0;  // the next of the shared texts of piece_
  uint64_t fileSent_ = 0;
  bool headSent_ = false;
  net::steady_timer waitTimer_;
  uint64_t waitGen_ = 0;
  bool closeAfter_ = false;
  bool logged_ = false;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::array<char, 64 * 1024> scratch_;
};

SocketBodyReader::SocketBodyReader(Connection& conn, uint64_t limit, std::string readAhead)
    : conn_(conn), readAhead_(std::move(readAhead)), limit_(limit) {
  auto& parser = *conn_.parser_;
  if (!parser.chunked() && parser.content_length()) {
    // The parser counted the bytes read ahead; from here on they are counted here.
    direct_ = true;
    remaining_ = *parser.content_length() - readAhead_.size();
    if (remaining_ == 0) conn_.directBodyDone_ = true;
  }
}

Result<size_t> SocketBodyReader::readDirect(char* buf, size_t cap) {
  cap = static_cast<size_t>(std::min<uint64_t>(cap, remaining_));
  size_t got = 0;
  auto& pending = conn_.buffer_;
  if (pending.size() > 0) {
    // Bytes that arrived with the header come first.
    got = net::buffer_copy(net::buffer(buf, cap), pending.data());
    pending.consume(got);
  } else {
    if (auto st = conn_.waitReadable(); !st) return fail(st.error());
    beast::error_code ec;
    got = conn_.stream_.socket().read_some(net::buffer(buf, cap), ec);
    if (ec) return fail(bodyError(ec));
  }
  remaining_ -= got;
  if (remaining_ == 0) conn_.directBodyDone_ = true;
  return got;
}

Result<size_t> SocketBodyReader::readChunked(char* buf, size_t cap) {
  auto& parser = *conn_.parser_;
  auto& body = parser.get().body();
  while (true) {
    body.data = buf;
    body.size = cap;
    beast::error_code ec;
    Connection::DeadlineSocket socket{conn_};
    http::read_some(socket, conn_.buffer_, parser, ec);
    size_t got = cap - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == net::error::timed_out) {
      return fail(
          ErrorKind::IO, "read request body: no data for {} s",
          std::chrono::duration_cast<std::chrono::seconds>(conn_.options().bodyTimeout).count());
    }
    if (ec) return fail(bodyError(ec));
    if (got == 0 && !parser.is_done()) continue;
    return got;
  }
}

Result<size_t> SocketBodyReader::read(char* buf, size_t n) {
  auto& parser = *conn_.parser_;
  if (n == 0) return size_t{0};
  // One byte beyond the limit is asked for, to tell a body that ends at the limit from one
  // that goes on.
  uint64_t allowed = limit_ >= total_ ? limit_ - total_ + 1 : 1;
  size_t cap = static_cast<size_t>(std::min<uint64_t>(n, allowed));
  size_t got = 0;
  if (readAheadPos_ < readAhead_.size()) {
    got = std::min(cap, readAhead_.size() - readAheadPos_);
    std::memcpy(buf, readAhead_.data() + readAheadPos_, got);
    readAheadPos_ += got;
    if (readAheadPos_ == readAhead_.size()) readAhead_ = std::string();
  } else {
    if (direct_ ? remaining_ == 0 : parser.is_done()) return size_t{0};
    auto r = direct_ ? readDirect(buf, cap) : readChunked(buf, cap);
    if (!r) return r;
    got = *r;
  }
  total_ += got;
  if (total_ > limit_) return fail(ErrorKind::TooLarge, "http: request body too large");
  return got;
}

}  // namespace

void startConnection(tcp::socket&& socket, ServerState& server) {
  std::make_shared<Connection>(std::move(socket), server)->start();
}

void ServerState::markIdle(Evictable& conn, bool isIdle) {
  std::lock_guard lock(idleMu);
  if (isIdle) {
    if (!conn.idleEntry_) conn.idleEntry_ = idle.insert(idle.end(), conn.weakSelf());
  } else if (conn.idleEntry_) {
    idle.erase(*conn.idleEntry_);
    conn.idleEntry_.reset();
  }
}

bool ServerState::evictIdle() {
  std::shared_ptr<Evictable> victim;
  {
    std::lock_guard lock(idleMu);
    // An entry whose connection is being destroyed is left to its destructor to remove.
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      victim = it->lock();
      if (!victim) continue;
      victim->idleEntry_.reset();
      idle.erase(it);
      break;
    }
  }
  if (!victim) return false;
  victim->evict();
  return true;
}

}  // namespace kavel::server
