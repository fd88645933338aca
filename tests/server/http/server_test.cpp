// The HTTP server over real loopback sockets: keep-alive, the header time-out, streamed and
// buffered bodies with their limits, chunked bodies, 100-continue, HEAD, file pieces and the
// completion hook that the request log hangs on.
#include "server/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

namespace kavel::server {
namespace {

using namespace std::chrono_literals;

// Takes a streamed body into a string through a room of a few bytes, so that the body
// arrives over many reads; answers it back, or the error that broke it off (413 past the
// limit).
class EchoSink : public BodySink {
 public:
  std::span<char> room() override {
    text_.resize(got_ + 3);
    return std::span<char>(text_.data() + got_, 3);
  }
  SinkStep take(size_t n) override {
    got_ += n;
    return SinkStep::more();
  }
  SinkStep end() override { return SinkStep::complete(); }
  Response broken(const Error& e) override {
    return textResponse(e.is(ErrorKind::TooLarge) ? 413 : 400, "text/plain", e.message());
  }
  Response complete() override {
    text_.resize(got_);
    return textResponse(200, "text/plain", text_);
  }

 private:
  std::string text_;
  size_t got_ = 0;
};

// A blocking loopback client speaking raw HTTP.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~RawClient() { close(fd_); }

  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the text contains `until` (or the peer closes, or the time is up).
  std::string readUntil(std::string_view until, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.find(until) == std::string::npos) {
      if (!readSome(deadline)) break;
    }
    auto pos = pending_.find(until);
    size_t cut = pos == std::string::npos ? pending_.size() : pos + until.size();
    std::string out = pending_.substr(0, cut);
    pending_.erase(0, cut);
    return out;
  }
  // Reads exactly n more bytes.
  std::string readN(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pending_.size() < n && readSome(deadline)) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, std::min(n, pending_.size()));
    return out;
  }
  // True when the server closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("GET", "/hello", [](Request& req) {
      return textResponse(200, "text/plain", "hello " + req.query("name"));
    });
    // Echoes the body it reads.
    auto echo = [](Request& req) {
      auto body = readUpTo(*req.body, 1 << 30);
      if (!body) {
        return textResponse(body.error().is(ErrorKind::TooLarge) ? 413 : 400, "text/plain",
                            body.error().message());
      }
      return textResponse(200, "text/plain", *body);
    };
    auto echoSink = [](Request&) -> std::variant<Response, std::unique_ptr<BodySink>> {
      return std::make_unique<EchoSink>();
    };
    RouteOptions streamed;
    streamed.bodyLimit = 10;
    router_.handleBody("POST", "/stream", echoSink, streamed);
    RouteOptions buffered;
    buffered.bodyLimit = 10;
    router_.handle("POST", "/buffered", echo, buffered);
    // Admits only a caller that names the password in its header.
    RouteOptions guarded = streamed;
    guarded.admit = [](Request& req) -> std::optional<Response> {
      if (req.headers.get("X-Key") == "ok") return std::nullopt;
      return textResponse(401, "text/plain", "who are you");
    };
    router_.handleBody("POST", "/guarded", echoSink, guarded);
    router_.handle("GET", "/file", [](Request&) {
      char path[] = "/tmp/kavel-http-XXXXXX";
      int fd = mkstemp(path);
      unlink(path);
      std::string data(300000, 'f');
      data.front() = '<';
      data.back() = '>';
      EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      Response r;
      BodyPiece head;
      head.text = "[";
      BodyPiece piece;
      piece.file = std::make_shared<const fs::File>(fd);
      piece.length = data.size();
      r.body = {head, piece};
      return r;
    });
    // Shared texts between literal and file pieces: more texts than one gathered write
    // takes, and more bytes than the socket holds, so the writer goes back to them often.
    router_.handle("GET", "/joined", [](Request& req) {
      auto texts = std::make_shared<SharedTextList>();
      for (int i = 0; i < 5000; ++i) {
        texts->push_back(std::make_shared<const std::string>(fmt::format("{:0>{}}", i, i % 400)));
      }
      Response r;
      r.body.push_back(BodyPiece{.text = "<"});
      r.body.push_back(joinedPiece(texts, req.query("sep")));
      r.body.push_back(joinedPiece(std::make_shared<SharedTextList>(), "never"));
      char path[] = "/tmp/kavel-http-XXXXXX";
      int fd = mkstemp(path);
      unlink(path);
      EXPECT_EQ(write(fd, "|file|", 6), 6);
      BodyPiece file;
      file.file = std::make_shared<const fs::File>(fd);
      file.offset = 1;
      file.length = 4;
      r.body.push_back(file);
      r.body.push_back(joinedPiece(texts, ""));
      r.body.push_back(BodyPiece{.text = ">"});
      return r;
    });
    router_.onComplete = [this](const Request& req) {
      std::lock_guard lock(mu_);
      completed_.push_back(req.method + " " + req.path);
    };
    HttpServerOptions opt;
    // Short enough for the time-out test to see closes, long enough that a client thread
    // kept off the processor by a busy machine still gets its request in.
    opt.headerTimeout = 1000ms;
    opt.idleTimeout = 1000ms;
    opt.ioThreads = 2;
    server_ = std::make_unique<HttpServer>(router_, opt);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  std::vector<std::string> completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> completed_;
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsAndLogsEach) {
  RawClient c(server_->port());
  c.send("GET /hello?name=a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.readUntil("hello a");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(first.find("Date: "), std::string::npos);
  // Two requests in one packet are answered in order on the same connection.
  c.send("GET /hello?name=b HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readUntil("hello b").find("200 OK"), std::string::npos);
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;
  // No body follows a HEAD answer: the next thing on the wire is the next answer.
  c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readUntil("404 page not found\n").starts_with("HTTP/1.1 404 Not Found"));
  // The hook runs once the answer is out, which may be just after the client has it.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (completed().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(completed(),
            (std::vector<std::string>{"GET /hello", "GET /hello", "HEAD /hello", "GET /nope"}));
}

TEST_F(HttpServerTest, SilentAndIdleConnectionsAreClosedAfterTheHeaderTimeout) {
  RawClient silent(server_->port());
  silent.send("GET /hello HTTP/1.1\r\n");  // a header that never ends
  RawClient idle(server_->port());
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.readUntil("hello ").find("200 OK"), std::string::npos);
  // Meanwhile another client is served at once.
  RawClient other(server_->port());
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.readUntil("hello ").find("200 OK"), std::string::npos);
  EXPECT_TRUE(silent.closedWithin(4000ms));
  EXPECT_TRUE(idle.closedWithin(4000ms));
}

TEST_F(HttpServerTest, StreamedBodiesStopAtTheLimit) {
  struct Case {
    std::string name, request, want;
    bool closes;  // part of the body is left unread, so the connection cannot go on
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "Content-Length: 10\r\n\r\n0123456789", "200 OK", false},
      {"one byte over", "Content-Length: 11\r\n\r\n0123456789A", "413", false},
      {"far over", "Content-Length: 40\r\n\r\n" + std::string(40, 'x'), "413", true},
      {"chunked within", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "200 OK", false},
      {"chunked over", "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       "413", true},
  };
  for (const auto& path : {"/stream", "/buffered"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      RawClient cl(server_->port());
      cl.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\n" + c.request);
      std::string reply = cl.readUntil("\r\n\r\n");
      EXPECT_NE(reply.find(c.want), std::string::npos) << reply;
      if (c.closes) {
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_TRUE(cl.closedWithin(3000ms));
      }
    }
  }
  RawClient cl(server_->port());
  cl.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  std::string reply = cl.readUntil("\r\n\r\n");
  EXPECT_EQ(cl.readN(5), "abcde") << reply;
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  for (const auto& path : {"/stream", "/buffered"}) {
    SCOPED_TRACE(path);
    RawClient cl(server_->port());
    cl.send(std::string("POST ") + path +
            " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(cl.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    cl.send("wxyz");
    std::string reply = cl.readUntil("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_EQ(cl.readN(4), "wxyz");
  }
}

TEST_F(HttpServerTest, FilePiecesAreSentAfterTextPieces) {
  RawClient cl(server_->port());
  cl.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = cl.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 300001\r\n"), std::string::npos) << head;
  std::string body = cl.readN(300001);
  ASSERT_EQ(body.size(), 300001u);
  EXPECT_EQ(body.substr(0, 2), "[<");
  EXPECT_EQ(body.back(), '>');
}

TEST_F(HttpServerTest, SharedTextsAreJoinedAndWrittenWhole) {
  std::string all, joined;
  for (int i = 0; i < 5000; ++i) {
    std::string t = fmt::format("{:0>{}}", i, i % 400);
    all += t;
    joined += (i ? ", " : "") + t;
  }
  const std::string want = "<" + joined + "file" + all + ">";
  RawClient cl(server_->port());
  // Twice on one connection, then HEAD: every answer starts from the first piece again.
  for (int round = 0; round < 2; ++round) {
    cl.send("GET /joined?sep=,+ HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = cl.readUntil("\r\n\r\n");
    EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", want.size())), std::string::npos)
        << head;
    std::string body = cl.readN(want.size());
    ASSERT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want) << "round " << round;
  }
  cl.send("HEAD /joined?sep=,+ HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = cl.readUntil("\r\n\r\n");
  EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", want.size())), std::string::npos);
  cl.send("GET /hello?name=after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(cl.readUntil("hello after").find("hello after"), std::string::npos);
}

// Refusals that come from the header alone: the body is never waited for, so each answer
// arrives although the client sends none of the body it announced.
TEST_F(HttpServerTest, RequestsAreRefusedOnTheirHeaderBeforeAnyBodyIsRead) {
  struct Case {
    std::string name, request, want;
  };
  const std::vector<Case> cases = {
      {"body on a route that takes none", "GET /hello HTTP/1.1\r\nContent-Length: 1048576\r\n",
       "413"},
      {"chunked body on a route that takes none",
       "GET /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "411"},
      {"caller not admitted", "POST /guarded HTTP/1.1\r\nContent-Length: 1048576\r\n", "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(server_->port());
    cl.send(c.request + "Host: x\r\n\r\n");
    std::string reply = cl.readUntil("\r\n\r\n", 2000ms);
    EXPECT_NE(reply.find(" " + c.want + " "), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  // An admitted caller is served as before.
  RawClient cl(server_->port());
  cl.send("POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(cl.readUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_EQ(cl.readN(3), "abc");
}

// A chunk-size line that never ends is cut off at a bounded length and answered 400.
TEST_F(HttpServerTest, AnEndlessChunkSizeLineIsRefused) {
  RawClient cl(server_->port());
  cl.send("POST /buffered HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x=");
  for (int i = 0; i < 40; ++i) cl.send(std::string(4096, 'a'));
  EXPECT_NE(cl.readUntil("\r\n\r\n").find("400 Bad Request"), std::string::npos);
  EXPECT_TRUE(cl.closedWithin(5000ms));
}

TEST_F(HttpServerTest, MalformedRequestsGetA400AndTheConnectionCloses) {
  RawClient cl(server_->port());
  cl.send("THIS IS NOT HTTP\r\n\r\n");
  EXPECT_TRUE(cl.readUntil("\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(cl.closedWithin(3000ms));
}

}  // namespace
}  // namespace kavel::server
