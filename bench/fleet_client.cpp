// The client side of bench/fleet: DAEMONS threads, each one daemon passing back to back over
// its own keep-alive connection for SECONDS, asking what a daemon pass asks: the session list
// with the cursor of the pass before (mode "feed"), or the whole list every time (mode
// "full", as against a server without the change feed). One pass in a hundred also pushes a
// changed session of its own. Plain blocking sockets and no JSON library, so that the client
// costs little beside the server on a small machine.
//
// Usage: bench_fleet_client PORT TOKEN DAEMONS SECONDS feed|full
// Every daemon first fetches the whole list (as a daemon's first pass does); then the client
// prints "ready", and the passes counted run for SECONDS. At the end it prints one line:
// "passes N idle N pushes N bytes_per_idle B p50_ms X p99_ms Y reconnects N errors N".
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  int port = 0;
  std::string token;
  bool feed = true;
};

// One keep-alive connection; every answer is read whole (Content-Length) and counted.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }

  // Sends the request and reads the answer; keeps the body only when asked (small bodies).
  // Returns the status, 0 on a broken connection.
  int exchange(const std::string& req, std::string* head, std::string* body, uint64_t& wire) {
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    wire += req.size();
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    *head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    wire += head->size();
    int status = std::atoi(head->c_str() + 9);
    uint64_t length = 0;
    if (auto p = findHeader(*head, "content-length"); p != std::string::npos) {
      length = std::strtoull(head->c_str() + p, nullptr, 10);
    }
    wire += length;
    uint64_t got = std::min<uint64_t>(length, pending_.size());
    if (body) body->assign(pending_, 0, got);
    pending_.erase(0, got);
    static thread_local std::vector<char> buf(1 << 20);
    while (got < length) {
      ssize_t n = ::recv(fd_, buf.data(), std::min<uint64_t>(buf.size(), length - got), 0);
      if (n <= 0) return 0;
      if (body) body->append(buf.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    return status;
  }

  // Where the value of a header starts in head ("name: value"), npos when absent.
  static size_t findHeader(const std::string& head, std::string_view name) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t p = lower.find("\r\n" + std::string(name) + ":");
    if (p == std::string::npos) return p;
    p += name.size() + 3;
    while (p < head.size() && head[p] == ' ') ++p;
    return p;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

std::string headerValue(const std::string& head, std::string_view name) {
  size_t p = Conn::findHeader(head, name);
  if (p == std::string::npos) return "";
  return head.substr(p, head.find("\r\n", p) - p);
}

std::string pushRequest(const Config& cfg, int daemon, uint64_t n) {
  const std::string boundary = "fleetboundary7d3a";
  std::string meta = fmt::format(
      R"({{"key":"fleet|host{0}|/home/user/fleet|s{0}","agent":"claude","session_id":"s{0}",)"
      R"("project":"/home/user/fleet","host":"host{0}","title":"Fleet daemon {0} pass {1}",)"
      R"("base":"home","files":1}})",
      daemon, n);
  std::string archive = fmt::format("archive of daemon {} pass {}", daemon, n);
  std::string body = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"meta\"\r\nContent-Type: "
      "application/json\r\n\r\n{1}\r\n--{0}\r\nContent-Disposition: form-data; "
      "name=\"archive\"; filename=\"a.tar.gz\"\r\nContent-Type: application/gzip\r\n\r\n{2}\r\n"
      "--{0}--\r\n",
      boundary, meta, archive);
  return fmt::format(
      "POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "User-Agent: kavel-fleet\r\nContent-Type: multipart/form-data; boundary={}\r\n"
      "Content-Length: {}\r\n\r\n{}",
      cfg.port, cfg.token, boundary, body.size(), body);
}

std::string listRequest(const Config& cfg, const std::string& cursor) {
  std::string path = "/v1/sessions";
  if (cfg.feed && !cursor.empty()) path += "?since=" + cursor;  // cursors need no escaping
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "User-Agent: kavel-fleet\r\nAccept: application/json\r\n\r\n",
      path, cfg.port, cfg.token);
}

struct Totals {
  std::mutex mu;
  std::vector<double> idleMs;
  uint64_t passes = 0, pushes = 0, idleWire = 0, errors = 0, reconnects = 0;
};

struct Start {
  explicit Start(int daemons) : listed(daemons) {}
  // Daemons start over time, not all at once: a few whole lists are fetched at a time.
  std::counting_semaphore<> firstLists{8};
  std::latch listed;  // every daemon has its first list
  std::latch go{1};   // the counted passes begin
  Clock::time_point until{};
};

void daemon(const Config& cfg, int id, Start& start, Totals& totals) {
  std::mt19937_64 rng(static_cast<uint64_t>(id) * 7919 + 1);
  std::vector<double> idle;
  uint64_t passes = 0, pushes = 0, idleWire = 0, errors = 0, reconnects = 0;
  auto conn = std::make_unique<Conn>(cfg.port);
  std::string cursor, head, body;
  auto failed = [&](std::string_view what, int status) {
    errors++;
    std::fprintf(stderr, "daemon %d: %.*s answered %d\n", id, int(what.size()), what.data(),
                 status);
  };
  // The first pass of a daemon fetches the whole list and is not counted.
  if (!conn->ok()) {
    failed("connect", 0);
  } else {
    uint64_t wire = 0;
    start.firstLists.acquire();
    // Opened while waiting its turn, the connection may have been closed as idle.
    conn = std::make_unique<Conn>(cfg.port);
    int status = conn->exchange(listRequest(cfg, ""), &head, nullptr, wire);
    start.firstLists.release();
    if (status == 200) {
      cursor = headerValue(head, "kavel-cursor");
    } else {
      failed("first list", status);
    }
  }
  start.listed.count_down();
  start.go.wait();
  const Clock::time_point until = start.until;
  while (conn->ok() && Clock::now() < until) {
    const bool push = rng() % 100 == 0;
    uint64_t wire = 0;
    auto t = Clock::now();
    int status = conn->exchange(listRequest(cfg, cursor), &head, nullptr, wire);
    if (status == 0) {
      // A keep-alive connection the server closed: a client opens another and asks again.
      conn = std::make_unique<Conn>(cfg.port);
      reconnects++;
      status = conn->exchange(listRequest(cfg, cursor), &head, nullptr, wire);
    }
    if (status != 200) {
      failed("list", status);
      break;
    }
    cursor = headerValue(head, "kavel-cursor");
    if (push) {
      int st = conn->exchange(pushRequest(cfg, id, passes), &head, &body, wire);
      if (st != 200 && st != 201) {
        failed("push", st);
        break;
      }
      pushes++;
    } else {
      idle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      idleWire += wire;
    }
    passes++;
  }
  std::lock_guard lock(totals.mu);
  totals.idleMs.insert(totals.idleMs.end(), idle.begin(), idle.end());
  totals.passes += passes;
  totals.pushes += pushes;
  totals.idleWire += idleWire;
  totals.errors += errors;
  totals.reconnects += reconnects;
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_fleet_client PORT TOKEN DAEMONS SECONDS feed|full\n");
    return 2;
  }
  Config cfg{std::atoi(argv[1]), argv[2], std::string_view(argv[5]) == "feed"};
  const int daemons = std::atoi(argv[3]);
  Totals totals;
  Start start(daemons);
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < daemons; ++i) {
      pool.emplace_back([&, i] { daemon(cfg, i, start, totals); });
    }
    start.listed.wait();
    std::printf("ready\n");
    std::fflush(stdout);
    start.until = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    start.go.count_down();
  }
  const uint64_t idle = totals.idleMs.size();
  std::printf(
      "passes %llu idle %llu pushes %llu bytes_per_idle %.0f p50_ms %.2f p99_ms %.2f "
      "reconnects %llu errors %llu\n",
      static_cast<unsigned long long>(totals.passes), static_cast<unsigned long long>(idle),
      static_cast<unsigned long long>(totals.pushes),
      idle ? static_cast<double>(totals.idleWire) / static_cast<double>(idle) : 0.0,
      percentile(totals.idleMs, 0.50), percentile(totals.idleMs, 0.99),
      static_cast<unsigned long long>(totals.reconnects),
      static_cast<unsigned long long>(totals.errors));
  return totals.errors ? 1 : 0;
}
