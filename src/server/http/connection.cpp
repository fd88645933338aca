#include "server/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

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
#include "server/http/body_sink.h"
#include "server/http/response_head.h"
#include "server/http/response_writer.h"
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
// A streamed body that finds every worker busy once it is in waits this long between tries,
// up to the body deadline, rather than being refused after it was received.
constexpr auto kWorkerRetry = std::chrono::milliseconds(20);
// How long a connection that is closed with part of a request body unread keeps reading
// (and dropping) it, so the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string remoteText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Splits the target into path and query; false when it is not a path the server can
// decode.
bool splitTarget(Request& req) {
  std::string_view t = req.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  req.rawPath = std::string(t.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  if (req.rawPath.empty() || req.rawPath.front() != '/') {
    // "OPTIONS *" and other forms fall through to the router's 404.
    req.path = req.rawPath;
    return req.method == "OPTIONS" || !req.rawPath.empty();
  }
  auto decoded = percentDecode(req.rawPath, false);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

Response redirectResponse(const std::string& method, const std::string& location) {
  Response r = textResponse(301, "text/html; charset=utf-8", "");
  if (method == "GET") r.setText("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
  r.headers.set("Location", location);
  return r;
}

class Connection;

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

class Connection : public Evictable,
                   public ResponseWriter::Owner,
                   public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, ServerState& server)
      : stream_(std::move(socket)),
        server_(server),
        retryTimer_(stream_.get_executor()),
        writer_(stream_.socket(), *this, server.options.writeTimeout) {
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
    if (holdsUpload_) server_.releaseUpload();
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
    sink_.reset();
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

  // The header is in (or reading it failed): the request is taken apart step by step, each
  // step either going on or answering at once.
  void onHeader(beast::error_code ec, size_t) {
    server_.markIdle(*this, false);
    ++requests_;
    if (ec) return headerFailed(ec);
    stream_.expires_never();
    phase_ = Phase::Body;
    logged_ = false;
    closeAfter_ = false;
    takeRequest();
    if (!splitTarget(req_)) {
      closeAfter_ = true;
      logged_ = true;  // not a request the router saw
      return respond(plainResponse(400, "400 Bad Request"));
    }
    if (auto refusal = checkExpect()) return respond(std::move(*refusal));
    if (auto answer = route()) return respond(std::move(*answer));
    if (auto refusal = admit()) return respond(std::move(*refusal));
    if (auto refusal = refuseUnwantedBody()) return respond(std::move(*refusal));
    if (route_->openBody) return startUpload();
    startBody();
  }

  // A client that leaves or stays silent is simply dropped; a malformed or oversized header
  // gets an answer first.
  void headerFailed(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || ec == http::error::partial_message) {
      return closeNow();
    }
    bool tooBig = ec == http::error::header_limit || ec == http::error::buffer_overflow;
    closeAfter_ = true;
    logged_ = true;  // not a request the router saw
    respond(tooBig ? plainResponse(431, "431 Request Header Fields Too Large")
                   : plainResponse(400, "400 Bad Request"));
  }

  // Copies what the handler may look at out of the parser.
  void takeRequest() {
    auto& msg = parser_->get();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    req_.remoteAddr = remote_;
    for (const auto& f : msg) {
      req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    if (auto cl = parser_->content_length()) req_.contentLength = *cl;
    req_.chunked = parser_->chunked();
  }

  // Only "100-continue" is an expectation the server meets (417 otherwise); it is met once
  // the request has been admitted and its body is about to be read.
  std::optional<Response> checkExpect() {
    std::string expect = req_.headers.get("Expect");
    if (!expect.empty() && !iequals(expect, "100-continue")) {
      closeAfter_ = true;
      return plainResponse(417, "Expectation Failed\n");
    }
    expectContinue_ = !expect.empty() && !parser_->is_done();
    return std::nullopt;
  }

  // Finds the route; the router's own answer (404, 405, a redirect to the cleaned path)
  // when there is none.
  std::optional<Response> route() {
    RouteMatch m = server_.router.match(req_.method, req_.rawPath, req_.rawQuery);
    switch (m.kind) {
      case RouteMatch::Kind::NotFound:
        return notFoundResponse();
      case RouteMatch::Kind::MethodNotAllowed:
        return methodNotAllowedResponse(m.allow);
      case RouteMatch::Kind::Redirect:
        return redirectResponse(req_.method, m.location);
      case RouteMatch::Kind::Found:
        break;
    }
    route_ = m.route;
    req_.pathValues = std::move(m.pathValues);
    return std::nullopt;
  }

  // Who asks is settled on the header alone, before one byte of the body is read or
  // buffered for them.
  std::optional<Response> admit() {
    const RouteOptions& opt = route_->options;
    if (!opt.admit) return std::nullopt;
    try {
      return opt.admit(req_);
    } catch (const std::exception& e) {
      log::printf("http: panic admitting {}: {}", remote_, e.what());
      return plainResponse(500, "Internal Server Error\n");
    }
  }

  // A route that takes no body refuses one rather than reading it.
  std::optional<Response> refuseUnwantedBody() {
    if (parser_->is_done() || route_->options.bodyLimit != 0) return std::nullopt;
    return req_.chunked ? plainResponse(411, "411 Length Required\n")
                        : plainResponse(413, "413 Request Entity Too Large\n");
  }

  // A buffered body is read whole (up to the route's limit) on the I/O thread under the body
  // deadline before the handler runs. The buffer grows with what arrives and never past the
  // stated length.
  void startBody() {
    bodyCap_ = std::min<uint64_t>(route_->options.bodyLimit + 1, kMaxBufferedBody);
    if (req_.contentLength) bodyCap_ = std::min<uint64_t>(bodyCap_, *req_.contentLength);
    bodyGot_ = 0;
    if (parser_->is_done() || bodyCap_ == 0) return dispatch();
    if (expectContinue_) return sendContinue(&Connection::readBufferedBody);
    readBufferedBody();
  }

  // Tells a client that waits for it to send its body, then goes on with `next`.
  void sendContinue(void (Connection::*next)()) {
    expectContinue_ = false;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(options().writeTimeout);
    net::async_write(stream_, net::buffer(kContinue),
                     [self = shared_from_this(), next](beast::error_code ec, size_t) {
                       if (ec) return self->closeNow();
                       ((*self).*next)();
                     });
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
    reader_ = std::make_unique<BufferedBodyReader>(std::move(bodyBuf_), opt.bodyLimit);
    req_.body = reader_.get();
    if (!opt.blocking) return respond(runHandler());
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

  // ---- Streamed bodies (uploads)

  // An upload takes one of the server's upload places before anything of its body is read
  // (503 at the cap), then the route's sink takes the body as it arrives, read here on the
  // I/O thread: a client that stalls costs no thread, and its deadline runs from its stall.
  void startUpload() {
    if (!server_.acquireUpload()) {
      Response busy = plainResponse(503, "503 Service Unavailable: too many uploads\n");
      busy.headers.set("Retry-After", "1");
      closeAfter_ = true;
      return respond(std::move(busy));
    }
    holdsUpload_ = true;
    std::variant<Response, std::unique_ptr<BodySink>> opened;
    try {
      opened = route_->openBody(req_);
    } catch (const std::exception& e) {
      log::printf("http: panic serving {}: {}", remote_, e.what());
      closeAfter_ = true;
      opened = plainResponse(500, "Internal Server Error\n");
    }
    if (auto* refusal = std::get_if<Response>(&opened)) return finishUpload(std::move(*refusal));
    sink_ = std::move(std::get<std::unique_ptr<BodySink>>(opened));
    taken_ = 0;
    // A body of stated length is read straight from the socket into the sink; the parser is
    // needed only to take chunked bodies apart.
    direct_ = !req_.chunked && req_.contentLength.has_value();
    remaining_ = direct_ ? *req_.contentLength : 0;
    if (uploadBodyDone()) return uploadEnded();
    if (expectContinue_) return sendContinue(&Connection::readUpload);
    readUpload();
  }

  bool uploadBodyDone() {
    if (!direct_) return parser_->is_done();
    if (remaining_ == 0) directBodyDone_ = true;
    return remaining_ == 0;
  }

  // Reads the next bytes of the body into the sink's room: first what arrived with the
  // header, then from the socket under the body deadline.
  void readUpload() {
    while (true) {
      std::span<char> room = sink_->room();
      if (room.empty()) {
        log::printf("http: upload sink of {} has no room", remote_);
        closeAfter_ = true;
        return finishUpload(plainResponse(500, "Internal Server Error\n"));
      }
      // One byte beyond the limit is asked for, to tell a body that ends at the limit from
      // one that goes on.
      const uint64_t limit = route_->options.bodyLimit;
      uint64_t want = std::min<uint64_t>(room.size(), limit - std::min(taken_, limit) + 1);
      if (direct_) want = std::min(want, remaining_);
      auto into = net::buffer(room.data(), static_cast<size_t>(want));
      if (direct_ && buffer_.size() > 0) {
        size_t n = net::buffer_copy(into, buffer_.data());
        buffer_.consume(n);
        // A stalled upload keeps no read buffer besides its sink's.
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        if (!tookBytes(n)) return;
        continue;
      }
      stream_.expires_after(options().bodyTimeout);
      if (direct_) {
        stream_.async_read_some(
            into, beast::bind_front_handler(&Connection::onUploadRead, shared_from_this()));
        return;
      }
      auto& body = parser_->get().body();
      body.data = room.data();
      body.size = static_cast<size_t>(want);
      // A chunk-size line longer than this has no room to arrive in, which fails the read.
      buffer_.max_size(std::max(buffer_.size(), kMaxChunkLine));
      readWant_ = static_cast<size_t>(want);
      http::async_read_some(
          stream_, buffer_, *parser_,
          beast::bind_front_handler(&Connection::onUploadChunk, shared_from_this()));
      return;
    }
  }

  void onUploadRead(beast::error_code ec, size_t n) {
    stream_.expires_never();
    if (n > 0 && !tookBytes(n)) return;
    if (ec) return uploadBroken(uploadError(ec));
    readUpload();
  }

  void onUploadChunk(beast::error_code ec, size_t) {
    stream_.expires_never();
    if (ec == http::error::need_buffer) ec = {};
    auto& body = parser_->get().body();
    size_t n = readWant_ - body.size;
    body.data = nullptr;
    body.size = 0;
    if (n > 0 && !tookBytes(n)) return;
    if (ec) return uploadBroken(uploadError(ec));
    if (n == 0 && uploadBodyDone()) return uploadEnded();
    readUpload();
  }

  Error uploadError(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      return Error(ErrorKind::IO,
                   fmt::format("read request body: no data for {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(
                                   options().bodyTimeout)
                                   .count()));
    }
    return bodyError(ec);
  }

  // Hands n bytes that arrived to the sink; true to read on.
  bool tookBytes(size_t n) {
    if (direct_) {
      remaining_ -= n;
      if (remaining_ == 0) directBodyDone_ = true;
    }
    const uint64_t limit = route_->options.bodyLimit;
    if (taken_ + n > limit) {
      // The sink gets the bytes up to the limit, then hears that the body goes on.
      size_t within = static_cast<size_t>(limit - taken_);
      taken_ = limit;
      if (within > 0 && !onStep(sinkTake(within))) return false;
      uploadBroken(Error(ErrorKind::TooLarge, "http: request body too large"));
      return false;
    }
    taken_ += n;
    if (!onStep(sinkTake(n))) return false;
    if (uploadBodyDone()) {
      uploadEnded();
      return false;
    }
    return true;
  }

  SinkStep sinkTake(size_t n) {
    try {
      return sink_->take(n);
    } catch (const std::exception& e) {
      log::printf("http: panic serving {}: {}", remote_, e.what());
    }
    closeAfter_ = true;
    return SinkStep::respond(plainResponse(500, "Internal Server Error\n"));
  }

  // Follows what the sink said; true to read on.
  bool onStep(SinkStep step) {
    switch (step.next) {
      case SinkStep::Next::More:
        return true;
      case SinkStep::Next::Complete:
        completeUpload();
        return false;
      case SinkStep::Next::Answer:
        finishUpload(std::move(step.answer));
        return false;
    }
    return false;
  }

  void uploadEnded() {
    SinkStep step;
    try {
      step = sink_->end();
    } catch (const std::exception& e) {
      log::printf("http: panic serving {}: {}", remote_, e.what());
      closeAfter_ = true;
      step = SinkStep::respond(plainResponse(500, "Internal Server Error\n"));
    }
    if (step.next == SinkStep::Next::More) step.next = SinkStep::Next::Complete;
    onStep(std::move(step));
  }

  void uploadBroken(const Error& e) {
    Response r;
    try {
      r = sink_->broken(e);
    } catch (const std::exception& ex) {
      log::printf("http: panic serving {}: {}", remote_, ex.what());
      r = plainResponse(500, "Internal Server Error\n");
    }
    closeAfter_ = true;
    finishUpload(std::move(r));
  }

  // The whole body is in: the disk work runs on a worker thread. When every worker is busy
  // it is tried again shortly, up to the body deadline, since the body has been received.
  void completeUpload() {
    phase_ = Phase::Handler;
    retryUntil_ = std::chrono::steady_clock::now() + options().bodyTimeout;
    tryComplete();
  }

  void tryComplete() {
    bool started = server_.workers.tryRun([self = shared_from_this()] {
      Response r;
      try {
        r = self->sink_->complete();
      } catch (const std::exception& e) {
        log::printf("http: panic serving {}: {}", self->remote_, e.what());
        self->closeAfter_ = true;
        r = plainResponse(500, "Internal Server Error\n");
      }
      net::post(self->stream_.get_executor(),
                [self, r = std::move(r)]() mutable { self->finishUpload(std::move(r)); });
    });
    if (started) return;
    if (server_.stopped || std::chrono::steady_clock::now() >= retryUntil_) {
      Response busy = plainResponse(503, "503 Service Unavailable\n");
      busy.headers.set("Retry-After", "1");
      closeAfter_ = true;
      return finishUpload(std::move(busy));
    }
    retryTimer_.expires_after(kWorkerRetry);
    retryTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->closeNow();
      self->tryComplete();
    });
  }

  // The upload is over: its sink (and with it any file it still holds) and its place go
  // before the answer is written.
  void finishUpload(Response r) {
    sink_.reset();
    if (holdsUpload_) {
      holdsUpload_ = false;
      server_.releaseUpload();
    }
    respond(std::move(r));
  }

  // Answers the request: decides whether the connection goes on after it, formats the head
  // and hands both to the writer.
  void respond(Response r) {
    phase_ = Phase::Response;
    bool bodyComplete =
        parser_ && parser_->is_header_done() && (parser_->is_done() || directBodyDone_);
    if (!bodyComplete) closeAfter_ = true;
    if (parser_ && parser_->is_header_done() && !parser_->get().keep_alive()) closeAfter_ = true;
    if (server_.stopped) closeAfter_ = true;
    std::string head = formatResponseHead(r, closeAfter_, formatHTTPDate(now()));
    if (bodyless(r.status) || req_.method == "HEAD") r.body.clear();
    writer_.write(std::move(r), std::move(head));
  }

  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }

  // The answer is out (or writing it failed): log the request, then read the next one or
  // close.
  void written(beast::error_code ec) override {
    if (!logged_ && server_.router.onComplete) server_.router.onComplete(req_);
    logged_ = true;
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
  // The upload in progress: its sink, whether it holds one of the server's upload places,
  // the bytes taken so far and, for a body of stated length, the bytes still to come.
  std::unique_ptr<BodySink> sink_;
  bool holdsUpload_ = false;
  uint64_t taken_ = 0;
  bool direct_ = false;
  uint64_t remaining_ = 0;
  size_t readWant_ = 0;  // what the current chunked read may decode
  net::steady_timer retryTimer_;
  std::chrono::steady_clock::time_point retryUntil_;
  ResponseWriter writer_;
  bool closeAfter_ = false;
  bool logged_ = false;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::array<char, 64 * 1024> scratch_;
};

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

bool ServerState::acquireUpload() {
  if (uploads.fetch_add(1) < options.maxUploads) return true;
  uploads.fetch_sub(1);
  return false;
}

void ServerState::releaseUpload() { uploads.fetch_sub(1); }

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
