// A tiny HTTP/1.1 server on 127.0.0.1 for the client's tests: it records every request it
// reads (method, target, headers, body digest and the first bytes of the body) and answers
// with whatever the test's handler returns, including malformed replies and replies that
// never come. Each connection is served on its own thread; all are joined on destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;    // the body came with Transfer-Encoding: chunked
  std::string body;        // at most the server's keep limit
  uint64_t bodySize = 0;   // all bytes of the body
  std::string bodySha256;  // digest of all bytes of the body

  // The first header of that name (case-insensitive); "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct CannedReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of a well-formed reply when not empty.
  std::string raw;
  // Bytes of a generated body (byte i is i % 251) sent after `body`, in pieces.
  uint64_t generatedBytes = 0;
  // Declared length larger than what is sent, to cut the body short.
  uint64_t declaredExtra = 0;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer.
  bool hangUp = false;
};

class TestHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;
  explicit TestHttpServer(Handler handler, size_t keepBodyBytes = 1 << 20);
  ~TestHttpServer();

  // Requests for which `early` returns a reply get it as soon as their headers are read,
  // and the connection is closed (lingering: the rest of the body is read and dropped), as a
  // server refusing an upload does.
  void answerBeforeBody(std::function<std::optional<CannedReply>(const RecordedRequest&)> early) {
    early_ = std::move(early);
  }

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<RecordedRequest> requests();
  // How many bytes of request bodies the server had received in total, so far.
  uint64_t bytesReceived() const { return bytesReceived_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  std::function<std::optional<CannedReply>(const RecordedRequest&)> early_;
  size_t keep_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytesReceived_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;
  std::vector<RecordedRequest> requests_;
};

// Byte i of a generated body.
inline char generatedByte(uint64_t i) { return static_cast<char>(i % 251); }

// A port on 127.0.0.1 that nothing listens on.
int unusedPort();
// A port on 127.0.0.1 that was free a moment ago, for a server the test starts.
int freePort();

}  // namespace kavel::testing
