// Writes one Response to a connection's socket: the head and the text pieces (literal and
// shared texts with their separators) in gathered writes that point into the response
// without copying, file pieces with sendfile straight from the file. Every wait for the
// client to take more bytes is bounded by the write deadline, so a client that stops
// reading is dropped, never kept. Progress is shared fairly: after a few MiB the writer
// lets the other connections of its I/O thread have a turn.
//
// Internal to the HTTP engine. One writer belongs to one connection and runs on that
// connection's strand; it writes one response at a time.
#pragma once

#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/http/message.h"

namespace kavel::server {

class ResponseWriter {
 public:
  // What the writer reports to: keepAlive holds the owner (the connection) alive while an
  // operation of the writer is pending; written is called once the response is out, or
  // with the error that ended the writing.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual std::shared_ptr<void> keepAlive() = 0;
    virtual void written(boost::system::error_code ec) = 0;
  };

  ResponseWriter(boost::asio::ip::tcp::socket& socket, Owner& owner,
                 std::chrono::milliseconds timeout);

  // Writes head and then the body of res (which the caller has already emptied for HEAD
  // requests and bodyless statuses).
  void write(Response res, std::string head);

  // Lets go of the response (its open files, its shared texts).
  void clear();

 private:
  void writeNext();
  void fillGather();
  void writeGathered();
  void sendFile();
  void awaitWritable(void (ResponseWriter::*next)());
  void postNext(void (ResponseWriter::*next)());
  void finish(boost::system::error_code ec);

  boost::asio::ip::tcp::socket& socket_;
  Owner& owner_;
  std::chrono::milliseconds timeout_;
  boost::asio::steady_timer waitTimer_;
  uint64_t waitGen_ = 0;

  Response res_;
  std::string head_;
  bool headSent_ = false;
  std::vector<iovec> gather_;
  size_t gatherPos_ = 0;
  size_t piece_ = 0;
  size_t item_ = 0;  // the next of the shared texts of piece_
  uint64_t fileSent_ = 0;
};

}  // namespace kavel::server
