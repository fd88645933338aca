// A streaming reader of multipart/form-data bodies. It takes the body through one fixed
// buffer and hands out the parts one after the other, so a part of any size passes through
// without being held in memory. Errors of the underlying body (a size limit, a client that
// went away) come back with their own kind. One thread at a time.
//
// The body comes in one of two ways. Pulled: the reader reads a BodyReader whenever it needs
// more. Fed: whoever receives the body writes it into room() and reports it with commit(),
// then the end with endBody() or a failure with failBody(); an operation that needs bytes not
// yet fed fails with needsMore() set and leaves the reader as it was, so the same call is
// made again once more bytes are in.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "server/http/message.h"

namespace kavel::server {

// The boundary of a multipart/form-data Content-Type. Fails (Invalid) with "request
// Content-Type isn't multipart/form-data" or "no multipart boundary param in Content-Type".
Result<std::string> formDataBoundary(std::string_view contentType);

struct MultipartPart {
  Headers headers;
  std::string formName;  // the name parameter of a form-data Content-Disposition, else ""
  std::string fileName;  // its filename parameter, else ""
};

class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary, size_t bufferSize = 256 * 1024);
  // A reader that is fed the body.
  explicit MultipartReader(std::string boundary, size_t bufferSize = 256 * 1024);

  // Moves to the next part, skipping what is left of the current one. nullopt once the
  // closing delimiter has been read; an error when the body ends before it or is malformed
  // ("multipart: NextPart: EOF", "multipart: NextPart: malformed MIME header line: ...").
  Result<std::optional<MultipartPart>> nextPart();

  // Reads from the current part; 0 at its end. A body that ends inside a part fails with
  // "multipart: unexpected EOF".
  Result<size_t> read(char* buf, size_t n);
  // As read, without copying: up to n bytes of the current part, valid until the next call;
  // empty at its end.
  Result<std::string_view> readView(size_t n);

  // Fed bodies. The free end of the buffer, never empty while the reader waits for bytes.
  std::span<char> room();
  // n bytes were written at the start of room().
  void commit(size_t n);
  // The body ended after what was committed.
  void endBody();
  // The body broke off with e, which the next operation that needs more bytes returns.
  void failBody(Error e);
  // The last operation failed only because it needs bytes that were not fed yet.
  bool needsMore() const { return needsMore_; }
  // Drops what is buffered and whatever comes after: the caller wants nothing more.
  void skipRest();

 private:
  enum class State { Preamble, Headers, InPart, AtBoundary, Done };

  // Reads more of the body into the buffer; false at its end.
  Result<bool> fill();
  void compact();
  Result<std::optional<MultipartPart>> headersOfPart();
  // Finds a complete line in the buffer (up to and including "\n"); nullopt when the body
  // ends without one. Lines longer than the buffer are an error unless skipLong.
  Result<std::optional<std::string_view>> readLine(bool skipLong);
  Result<MultipartPart> readHeaders();
  bool isDelimiterLine(std::string_view line);
  bool isFinalLine(std::string_view line) const;

  BodyReader* body_ = nullptr;  // null when fed
  std::string dashBoundary_;    // "--" + boundary
  std::string nl_ = "\r\n";     // line ending, "\n" when the body's first delimiter uses that
  std::string nlDashBoundary_;  // nl_ + dashBoundary_
  std::unique_ptr<char[]> buf_;  // not cleared: only the bytes that arrive are touched
  size_t size_;
  size_t start_ = 0, end_ = 0;  // unread bytes of buf_
  size_t clear_ = 0;            // [start_, clear_) is known to be part data
  bool eof_ = false;
  State state_ = State::Preamble;
  int partsRead_ = 0;
  // Progress through the current part's header, kept across calls that need more bytes.
  MultipartPart pending_;
  size_t headerBytes_ = 0;
  std::string lastName_;
  bool expectNewPart_ = false;
  // Fed bodies: an error of the body, and whether the last operation ran out of bytes.
  std::optional<Error> bodyError_;
  bool needsMore_ = false;
};

}  // namespace kavel::server
