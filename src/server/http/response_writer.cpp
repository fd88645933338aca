#include "server/http/response_writer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

namespace kavel::server {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

constexpr size_t kSendfileChunk = 4 << 20;
// One gathered write takes at most this many buffers (the kernel's limit) and stops adding
// them past this many bytes, more than a socket takes at once.
constexpr size_t kMaxGather = 1024;  // IOV_MAX
constexpr size_t kGatherBytes = 4 << 20;
// After this many bytes in one go the writer gives the other connections of its thread a turn.
constexpr size_t kTurnBytes = 4 * kSendfileChunk;

}  // namespace

ResponseWriter::ResponseWriter(net::ip::tcp::socket& socket, Owner& owner,
                               std::chrono::milliseconds timeout)
    : socket_(socket), owner_(owner), timeout_(timeout), waitTimer_(socket.get_executor()) {}

void ResponseWriter::write(Response res, std::string head) {
  res_ = std::move(res);
  head_ = std::move(head);
  headSent_ = false;
  piece_ = 0;
  item_ = 0;
  fileSent_ = 0;
  error_code ec;
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
  writeNext();
}

void ResponseWriter::clear() {
  res_ = Response{};
  gather_.clear();
}

void ResponseWriter::writeNext() {
  fillGather();
  if (!gather_.empty()) return writeGathered();
  if (piece_ < res_.body.size()) return sendFile();
  finish({});
}

// The next batch of text to write, up to the first file piece: buffers pointing into the
// response (nothing is copied), at most what one sendmsg takes.
void ResponseWriter::fillGather() {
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

void ResponseWriter::writeGathered() {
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
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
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
      if (sentNow >= kTurnBytes) return postNext(&ResponseWriter::writeGathered);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return awaitWritable(&ResponseWriter::writeGathered);
    }
    return finish(error_code(errno, boost::system::system_category()));
  }
}

void ResponseWriter::sendFile() {
  const BodyPiece& p = res_.body[piece_];
  size_t sentNow = 0;
  while (fileSent_ < p.length) {
    off_t off = static_cast<off_t>(p.offset + fileSent_);
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(p.length - fileSent_, kSendfileChunk));
    ssize_t n = ::sendfile(socket_.native_handle(), p.file->fd(), &off, chunk);
    if (n > 0) {
      fileSent_ += static_cast<uint64_t>(n);
      sentNow += static_cast<size_t>(n);
      if (sentNow >= kTurnBytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return finish(error_code(errno, boost::system::system_category()));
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
  // Progress: go on after other connections had their turn.
  if (sentNow > 0) return postNext(&ResponseWriter::sendFile);
  awaitWritable(&ResponseWriter::sendFile);
}

void ResponseWriter::postNext(void (ResponseWriter::*next)()) {
  net::post(socket_.get_executor(), [this, keep = owner_.keepAlive(), next] { (this->*next)(); });
}

// The socket is full: waits until the client takes bytes, but not past the write deadline,
// then goes on with `next`.
void ResponseWriter::awaitWritable(void (ResponseWriter::*next)()) {
  uint64_t gen = ++waitGen_;
  waitTimer_.expires_after(timeout_);
  waitTimer_.async_wait([this, keep = owner_.keepAlive(), gen](error_code ec) {
    if (ec || gen != waitGen_) return;
    error_code ignored;
    socket_.cancel(ignored);
  });
  socket_.async_wait(net::ip::tcp::socket::wait_write,
                     [this, keep = owner_.keepAlive(), next](error_code ec) {
                       ++waitGen_;
                       waitTimer_.cancel();
                       if (ec) return finish(ec);
                       (this->*next)();
                     });
}

void ResponseWriter::finish(error_code ec) {
  clear();
  owner_.written(ec);
}

}  // namespace kavel::server
