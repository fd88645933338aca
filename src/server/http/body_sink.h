// Streamed request bodies, taken as they arrive. A route that streams its body (a session
// push, a blob upload) opens a BodySink on the request's header; the server then reads the
// body asynchronously on its I/O threads, straight into the sink's room, and hands each piece
// over as it arrives. No thread waits for a slow client: a stalled upload costs its socket,
// its sink and the sink's buffer until the body deadline. Work that may wait on the disk
// (flushes, renames, publishing) runs in complete(), on a worker thread, once the whole body
// has been taken.
//
// room, take, end and broken run on an I/O thread, one call at a time, and must not block
// (writing to a local file is allowed); complete runs on a worker thread after end, never
// at the same time as the others.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <variant>

#include "platform/error.h"
#include "server/http/message.h"

namespace kavel::server {

// What the server does after a sink has taken what arrived.
struct SinkStep {
  enum class Next {
    More,      // read on
    Complete,  // the sink has what it needs: run complete(); the rest of the body is unread
    Answer,    // answer at once with `answer`; the rest of the body is unread
  };
  Next next = Next::More;
  Response answer;

  static SinkStep more() { return {}; }
  static SinkStep complete() { return {Next::Complete, {}}; }
  static SinkStep respond(Response r) { return {Next::Answer, std::move(r)}; }
};

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Where the next bytes of the body go; never empty while the sink asks for more.
  virtual std::span<char> room() = 0;
  // The first n bytes of the last room() hold the next bytes of the body.
  virtual SinkStep take(size_t n) = 0;
  // The body ended after everything taken; More counts as Complete.
  virtual SinkStep end() = 0;
  // The body broke off: past the route's limit (kind TooLarge, after the bytes up to the
  // limit were taken), malformed chunking (Invalid), or a client that went away or sent
  // nothing for the body deadline (IO). Returns the answer.
  virtual Response broken(const Error& e) = 0;
  // The disk work once the body is in; returns the answer.
  virtual Response complete() = 0;
};

// Opens the sink for a request's body once the caller is admitted and before a byte of the
// body is read (on an I/O thread; must not block), or refuses the request on its header.
using BodyHandler = std::function<std::variant<Response, std::unique_ptr<BodySink>>(Request&)>;

}  // namespace kavel::server
