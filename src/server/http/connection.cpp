#include "server/http/connection.h"

#include <strings.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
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
// Buffered bodies are capped whatever the route says; only streamed routes take more.
constexpr uint64_t kMaxBufferedBody = 8 << 20;
// How long a connection that is closed with part of a request body unread keeps reading
// (and dropping) it, so the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kSendfileChunk = 4 << 20;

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
    if (p.file) return "application/octet-stream";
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

// The body of a streamed route, read from the socket on the handler's thread while the
// connection has no other operation in flight.
class SocketBodyReader : public BodyReader {
 public:
  SocketBodyReader(Connection& conn, uint64_t limit);
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Result<size_t> readDirect(char* buf, size_t cap);

  Connection& conn_;
  // A body of stated length is read straight from the socket into the caller's buffer; the
  // parser is needed only to take chunked bodies apart.
  bool direct_ = false;
  uint64_t remaining_ = 0;
  uint64_t limit_;
  uint64_t total_ = 0;
  bool continueSent_ = false;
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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, ServerState& server)
      : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : remoteText(ep);
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Connection::readHeader, shared_from_this()));
  }

 private:
  friend class SocketBodyReader;

  void readHeader() {
    parser_.emplace();
    directBodyDone_ = false;
    parser_->header_limit(kMaxHeaderBytes);
    // Limits are the routes' business. (Boost 1.74 treats boost::none here as a limit of
    // zero, so the largest value stands for no limit.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    req_ = Request{};
    route_ = nullptr;
    stream_.expires_after(server_.options.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, size_t) {
    if (ec) {
      // A client that leaves or stays silent is simply dropped; a malformed request gets
      // an answer first.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == net::error::eof || ec == net::error::connection_reset ||
          ec == net::error::operation_aborted || ec == http::error::partial_message) {
        return closeNow();
      }
      bool tooBig = ec == http::error::header_limit;
      Response r = textResponse(tooBig ? 431 : 400, "text/plain; charset=utf-8",
                                tooBig ? "431 Request Header Fields Too Large" : "400 Bad Request");
      closeAfter_ = true;
      logged_ = true;  // not a request the router saw
      return respond(std::move(r));
    }
    stream_.expires_never();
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
      return respond(textResponse(400, "text/plain; charset=utf-8", "400 Bad Request"));
    }

    std::string expect = req_.headers.get("Expect");
    if (!expect.empty() && !iequals(expect, "100-continue")) {
      closeAfter_ = true;
      return respond(textResponse(417, "text/plain; charset=utf-8", "Expectation Failed\n"));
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
    if (opt.streamBody || opt.blocking) {
      reader_ = std::make_unique<SocketBodyReader>(*this, opt.bodyLimit);
      req_.body = reader_.get();
      server_.workers.run([self = shared_from_this()] {
        Response r = self->runHandler();
        net::post(self->stream_.get_executor(),
                  [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
      });
      return;
    }
    if (parser_->is_done()) {
      reader_ = std::make_unique<BufferedBodyReader>(std::string(), opt.bodyLimit);
      req_.body = reader_.get();
      return respond(runHandler());
    }
    bodyCap_ = std::min<uint64_t>(opt.bodyLimit + 1, kMaxBufferedBody);
    bodyBuf_.assign(bodyCap_, '\0');
    bodyGot_ = 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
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
    auto& body = parser_->get().body();
    body.data = bodyBuf_.data() + bodyGot_;
    body.size = bodyCap_ - bodyGot_;
    http::async_read_some(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Connection::onBufferedBody, shared_from_this()));
  }

  void onBufferedBody(beast::error_code ec, size_t) {
    if (ec == http::error::need_buffer) ec = {};
    auto& body = parser_->get().body();
    bodyGot_ = bodyCap_ - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) return closeNow();  // the client went away mid-body: nobody to answer
    if (!parser_->is_done() && bodyGot_ < bodyCap_) return readBufferedBody();
    bodyBuf_.resize(bodyGot_);
    reader_ = std::make_unique<BufferedBodyReader>(std::move(bodyBuf_), route_->options.bodyLimit);
    req_.body = reader_.get();
    respond(runHandler());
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
    return textResponse(500, "text/plain; charset=utf-8", "Internal Server Error\n");
  }

  void respond(Response r) {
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
    fileSent_ = 0;
    headSent_ = false;
    writeNext();
  }

  // Writes the header and the body pieces in order: runs of text pieces in one gathered
  // write, file pieces with sendfile.
  void writeNext() {
    std::vector<net::const_buffer> bufs;
    if (!headSent_) {
      bufs.push_back(net::buffer(head_));
      headSent_ = true;
    }
    while (piece_ < res_.body.size() && !res_.body[piece_].file) {
      if (!res_.body[piece_].text.empty()) bufs.push_back(net::buffer(res_.body[piece_].text));
      ++piece_;
    }
    if (!bufs.empty()) {
      net::async_write(stream_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->finish(ec);
        self->writeNext();
      });
      return;
    }
    if (piece_ < res_.body.size()) return sendFile();
    finish({});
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
    sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish(ec);
      self->sendFile();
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
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Stops sending and reads whatever the client still sends for a moment, so that a reply
  // given before the whole request body arrived reaches the client instead of a reset.
  void closeGracefully() {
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
  beast::flat_buffer buffer_;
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
  size_t piece_ = 0;
  uint64_t fileSent_ = 0;
  bool headSent_ = false;
  bool closeAfter_ = false;
  bool logged_ = false;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::array<char, 64 * 1024> scratch_;
};

SocketBodyReader::SocketBodyReader(Connection& conn, uint64_t limit) : conn_(conn), limit_(limit) {
  auto& parser = *conn_.parser_;
  if (!parser.chunked() && parser.content_length()) {
    direct_ = true;
    remaining_ = *parser.content_length();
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
    beast::error_code ec;
    got = conn_.stream_.socket().read_some(net::buffer(buf, cap), ec);
    if (ec) {
      return fail(ErrorKind::IO, "read request body: {}",
                  ec == net::error::eof ? "unexpected EOF" : ec.message());
    }
  }
  remaining_ -= got;
  if (remaining_ == 0) conn_.directBodyDone_ = true;
  return got;
}

Result<size_t> SocketBodyReader::read(char* buf, size_t n) {
  auto& parser = *conn_.parser_;
  if (n == 0 || (direct_ ? remaining_ == 0 : parser.is_done())) return size_t{0};
  if (conn_.expectContinue_ && !continueSent_) {
    continueSent_ = true;
    beast::error_code ec;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::write(conn_.stream_.socket(), net::buffer(kContinue), ec);
    if (ec) return fail(ErrorKind::IO, "write 100 Continue: {}", ec.message());
  }
  // One byte beyond the limit is asked for, to tell a body that ends at the limit from one
  // that goes on.
  uint64_t allowed = limit_ >= total_ ? limit_ - total_ + 1 : 1;
  size_t cap = static_cast<size_t>(std::min<uint64_t>(n, allowed));
  if (direct_) {
    auto got = readDirect(buf, cap);
    if (!got) return got;
    total_ += *got;
    if (total_ > limit_) return fail(ErrorKind::TooLarge, "http: request body too large");
    return got;
  }
  auto& body = parser.get().body();
  while (true) {
    body.data = buf;
    body.size = cap;
    beast::error_code ec;
    http::read_some(conn_.stream_, conn_.buffer_, parser, ec);
    size_t got = cap - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      return fail(ErrorKind::IO, "read request body: {}",
                  ec == http::error::partial_message ? "unexpected EOF" : ec.message());
    }
    if (got == 0 && !parser.is_done()) continue;
    total_ += got;
    if (total_ > limit_) return fail(ErrorKind::TooLarge, "http: request body too large");
    return got;
  }
}

}  // namespace

void startConnection(tcp::socket&& socket, ServerState& server) {
  std::make_shared<Connection>(std::move(socket), server)->start();
}

}  // namespace kavel::server
