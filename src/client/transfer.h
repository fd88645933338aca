// The libcurl plumbing under Client: one Transfer per request, driven through its own multi
// handle so the caller can pull the reply body as it arrives (the transfer pauses while the
// caller does not read, which keeps memory bounded). Transfers made by copies of one Client
// share a connection cache. Internal to the client module; a Transfer is used by one thread
// at a time.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"

namespace kavel::client {

// Connections, DNS answers and TLS sessions kept between the requests of one Client.
// libcurl (and the TLS library under it) is set up by the first request of any copy, not
// when the client is made: a daemon's first request runs on a helper thread while its main
// thread scans the disk, and a command that never reaches the server pays nothing for it.
struct Client::Shared {
  Shared() = default;
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The share handle, made on first use (safe from several threads).
  CURLSH* handle();

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

 private:
  std::once_flag made_;
  CURLSH* share_ = nullptr;
};

// One file part of a multipart body, read from an open file descriptor at offsets, so a
// re-send after a dropped keep-alive connection can start over.
struct FilePart {
  std::string path;  // the file's own path, for error messages
  std::string name;
  std::string fileName;
  std::string contentType;
  int fd = -1;
  int64_t size = 0;
};

// One in-memory field of a multipart body.
struct FieldPart {
  std::string name;
  std::string data;
};

struct Client::RequestSpec {
  std::string method;
  std::string path;  // appended to the base URL
  BodySource body;   // no read function: no body
  std::string contentType;
  // A multipart/form-data body (fields first, then files); replaces `body` when not empty.
  std::vector<FieldPart> fields;
  std::vector<FilePart> files;
  // Whether a 409 reply is a Stale error (every request but a blob upload).
  bool conflictIsStale = true;
};

class Body::Transfer {
 public:
  Transfer(std::shared_ptr<Client::Shared> shared, std::string method, std::string url);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up the request and starts it; nothing is sent before the first pump. timeout bounds
  // the whole request when it is positive.
  Status start(const Client::RequestSpec& req, const std::string& token,
               std::chrono::milliseconds timeout);
  // Drives the transfer until the status line and headers of the final reply are in, or it
  // ended. A transport failure before that is returned as an IO error.
  Status awaitHeaders();
  // Reads up to cap bytes of the reply body; 0 at its end.
  Result<size_t> read(char* buf, size_t cap);
  // At most `limit` bytes of the body, ignoring any failure after the headers; for error
  // replies, whose body only adds the server's message.
  std::string readUpTo(size_t limit);

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // The value of the final reply's first header of this name (any letter case), or "".
  std::string header(std::string_view name) const;
  // "METHOD URL: cause" for the transfer's failure.
  Error transportError() const;

 private:
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* buf, size_t size, size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static size_t onFileRead(char* buf, size_t size, size_t n, void* part);
  static int onFileSeek(void* part, curl_off_t offset, int origin);

  size_t unread() const { return buf_.size() - pos_; }
  // Runs the transfer until done() says so or it ends.
  Status pump(const std::function<bool()>& done);

  struct FileCursor {
    Transfer* owner;
    FilePart part;
    int64_t offset = 0;
  };

  std::shared_ptr<Client::Shared> shared_;
  CURLSH* share_ = nullptr;  // shared_'s handle
  std::string method_;
  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::vector<std::unique_ptr<FileCursor>> cursors_;
  BodySource body_;
  std::optional<Error> bodyError_;  // the request body's own read failure
  std::array<char, CURL_ERROR_SIZE> errbuf_{};

  std::string buf_;  // received, not yet read
  size_t pos_ = 0;
  bool paused_ = false;
  bool headersDone_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> replyHeaders_;  // of the final reply, in order
};

}  // namespace kavel::client
