// Streamed uploads end to end through the real HTTP server and the disk store: a push or a
// blob whose body arrives in 1-byte pieces over many reads (with a stated length and
// chunked) is hashed and stored exactly, and the answers for bodies that break off.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/json_codec.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "server/http/server.h"
#include "server/server.h"
#include "server/store/disk_store.h"

namespace kavel::server {
namespace {

using namespace std::chrono_literals;

class OneToken : public Authenticator {
 public:
  std::optional<Identity> Authenticate(std::string_view token) const override {
    if (token != "tok") return std::nullopt;
    return Identity{"t1", "", "tester", false};
  }
};

// A loopback client that sends a request in pieces of `step` bytes, each its own segment,
// with a pause after each so that the server reads them one at a time.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }

  void shutWrite() { shutdown(fd_, SHUT_WR); }

  void send(std::string_view s, size_t step = 0) {
    if (step == 0) step = s.size();
    while (!s.empty()) {
      size_t k = std::min(step, s.size());
      if (::send(fd_, s.data(), k, MSG_NOSIGNAL) != static_cast<ssize_t>(k)) return;
      s.remove_prefix(k);
      if (step < 16) std::this_thread::sleep_for(100us);
    }
  }

  // The whole answer: head and a body of its Content-Length.
  std::pair<std::string, std::string> answer() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string got;
    size_t headEnd;
    while ((headEnd = got.find("\r\n\r\n")) == std::string::npos && more(got, deadline)) {
    }
    if (headEnd == std::string::npos) return {got, ""};
    std::string head = got.substr(0, headEnd + 4);
    size_t length = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) {
      length = std::stoul(head.substr(p + 16));
    }
    while (got.size() < headEnd + 4 + length && more(got, deadline)) {
    }
    return {head, got.substr(headEnd + 4)};
  }

 private:
  bool more(std::string& got, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
};

std::string chunked(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += chunk) {
    std::string_view c = body.substr(i, chunk);
    out += fmt::format("{:x}\r\n", c.size());
    out += c;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    Config cfg;
    cfg.MaxUploadBytes = 4096;
    server_ = New(*store_, auth_, nullptr, cfg);
    serve(0);
  }
  void TearDown() override { stopServing(); }

  void serve(int maxUploads) {
    HttpServerOptions opt;
    opt.ioThreads = 2;
    opt.bodyTimeout = 1000ms;
    opt.maxUploads = maxUploads;
    http_ = std::make_unique<HttpServer>(server_->router(), opt);
    ASSERT_TRUE(http_->listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)http_->serve(); });
  }
  void stopServing() {
    if (!http_) return;
    http_->stop();
    thread_.join();
    http_.reset();
  }

  static std::string pushBody(const std::string& key, const std::string& archive) {
    return "--BoUnD\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n"
           "{\"key\":\"" + key + "\",\"agent\":\"claude\",\"session_id\":\"s-" + key +
           "\",\"host\":\"h\",\"base\":\"home\",\"files\":1}\r\n"
           "--BoUnD\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"a.tgz\"\r\n"
           "\r\n" + archive + "\r\n--BoUnD--\r\n";
  }

  static std::string pushHead(const std::string& framing) {
    return "POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
           "Content-Type: multipart/form-data; boundary=BoUnD\r\n" + framing + "\r\n";
  }

  fs::TempDir dir_;
  std::unique_ptr<DiskStore> store_;
  OneToken auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
};

// Bytes that look like pieces of the boundary, every byte value, and a line break at the
// end, so that every split of the delimiter across reads is met.
std::string awkwardArchive() {
  std::string a = "\r\n--BoUn\r\n--BoUnDx\r\n-\r\n--BoUnD_";
  for (int i = 0; i < 256; ++i) a.push_back(static_cast<char>(i));
  return a + "\r\n-\r";
}

TEST_F(UploadTest, APushArrivingOneByteAtATimeIsHashedAndStoredExactly) {
  const std::string archive = awkwardArchive();
  struct Case {
    std::string name;
    std::string key;
    bool chunkedBody;
  };
  for (const Case& c : {Case{"stated length", "k-length", false}, Case{"chunked", "k-chunked", true}}) {
    SCOPED_TRACE(c.name);
    const std::string body = pushBody(c.key, archive);
    Client cl(http_->port());
    if (c.chunkedBody) {
      cl.send(pushHead("Transfer-Encoding: chunked\r\n"));
      cl.send(chunked(body, 1), 1);
    } else {
      cl.send(pushHead(fmt::format("Content-Length: {}\r\n", body.size())));
      cl.send(body, 1);
    }
    auto [head, reply] = cl.answer();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 201 ")) << head << reply;
    api::PushResult result;
    ASSERT_TRUE(api::decodeFirstInto(reply, result)) << reply;
    EXPECT_EQ(result.Session.SHA256, sha256Hex(archive));
    EXPECT_EQ(result.Session.Size, static_cast<int64_t>(archive.size()));
    auto stored = store_->OpenArchive("", result.Session.ID);
    ASSERT_TRUE(stored);
    std::string bytes(archive.size() + 1, '\0');
    auto n = stored->file.readAt(bytes.data(), bytes.size(), 0);
    ASSERT_TRUE(n);
    bytes.resize(*n);
    EXPECT_TRUE(bytes == archive);
    // The connection goes on: the whole body was read.
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  }
}

TEST_F(UploadTest, ABlobArrivingOneByteAtATimeIsStoredUnderItsDigest) {
  const std::string blob = awkwardArchive();
  const std::string sha = sha256Hex(blob);
  Client cl(http_->port());
  cl.send(fmt::format("PUT /v1/blobs/{} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
                      "Content-Length: {}\r\n\r\n",
                      sha, blob.size()));
  cl.send(blob, 1);
  auto [head, reply] = cl.answer();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head << reply;
  auto stored = store_->OpenBlob("", sha);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), blob.size());
}

// Bodies that break off, stop or run past the limit: each is answered as the push's own
// error, on the I/O thread, and nothing is stored.
TEST_F(UploadTest, BrokenBodiesAreAnsweredAndStoreNothing) {
  const std::string archive(300, 'a');
  const std::string body = pushBody("k", archive);
  struct Case {
    std::string name, request;
    bool halfClose;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cut short", pushHead(fmt::format("Content-Length: {}\r\n", body.size())) +
                        body.substr(0, 200), true, "400 "},
      {"stalled", pushHead(fmt::format("Content-Length: {}\r\n", body.size())) +
                      body.substr(0, 200), false, "400 "},
      {"past the limit", pushHead("Transfer-Encoding: chunked\r\n") +
                             chunked(pushBody("k", std::string(5000, 'b')), 1000),
       false, "413 "},
      {"no archive", pushHead("Content-Length: 12\r\n") + "--BoUnD--\r\n\r", false, "400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(http_->port());
    cl.send(c.request);
    if (c.halfClose) cl.shutWrite();
    auto started = std::chrono::steady_clock::now();
    auto [head, reply] = cl.answer();
    if (c.name == "stalled") {
      // Closed at its body deadline, not sooner.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
      if (head.empty()) continue;  // the deadline closed the socket before any answer
    }
    EXPECT_NE(head.find(c.want), std::string::npos) << head << reply;
  }
  EXPECT_TRUE(store_->List("", {}).empty());
  auto leftovers = fs::listDir(dir_.path() + "/sessions");
  ASSERT_TRUE(leftovers);
  for (const auto& e : *leftovers) EXPECT_FALSE(e.name.starts_with(".upload-")) << e.name;
}

// Past the cap of uploads in flight a new one is refused on its header, before any of its
// body is read, while other requests go on; a place frees up when an upload ends.
TEST_F(UploadTest, UploadsPastTheCapAreRefusedBeforeTheirBodyIsRead) {
  stopServing();
  serve(2);
  const std::string body = pushBody("capped", "archive bytes");
  const std::string head = pushHead(fmt::format("Content-Length: {}\r\n", body.size()));
  Client a(http_->port()), b(http_->port());
  a.send(head + body.substr(0, 10));
  b.send(head + body.substr(0, 10));
  std::this_thread::sleep_for(200ms);

  Client refused(http_->port());
  refused.send(head);  // no body: the answer cannot wait for one
  auto [busy, text] = refused.answer();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_NE(busy.find("Connection: close\r\n"), std::string::npos) << busy;

  Client other(http_->port());
  other.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.answer().first.starts_with("HTTP/1.1 200 "));

  // The stalled two reach their body deadline, and their places are free again.
  std::this_thread::sleep_for(1500ms);
  Client later(http_->port());
  later.send(head + body);
  auto [stored, reply] = later.answer();
  EXPECT_TRUE(stored.starts_with("HTTP/1.1 201 ")) << stored << reply;
}

}  // namespace
}  // namespace kavel::server
