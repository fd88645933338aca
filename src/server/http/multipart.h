// A streaming reader of multipart/form-data bodies. It pulls the body from a BodyReader
// through one fixed buffer and hands out the parts one after the other, so a part of any size
// passes through without being held in memory. Errors of the underlying body (a size limit,
// a client that went away) come back with their own kind. One thread at a time.
#pragma once

#include <optional>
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

  // Moves to the next part, skipping what is left of the current one. nullopt once the
  // closing delimiter has been read; an error when the body ends before it or is malformed
  // ("multipart: NextPart: EOF", "multipart: NextPart: malformed MIME header line: ...").
  Result<std::optional<MultipartPart>> nextPart();

  // Reads from the current part; 0 at its end. A body that ends inside a part fails with
  // "multipart: unexpected EOF".
  Result<size_t> read(char* buf, size_t n);

 private:
  enum class State { Preamble, InPart, AtBoundary, Done };

  // Reads more of the body into the buffer; false at its end.
  Result<bool> fill();
  // Finds a complete line in the buffer (up to and including "\n"); nullopt when the body
  // ends without one. Lines longer than the buffer are an error unless skipLong.
  Result<std::optional<std::string_view>> readLine(bool skipLong);
  Result<MultipartPart> readHeaders();
  bool isDelimiterLine(std::string_view line);
  bool isFinalLine(std::string_view line) const;

  BodyReader& body_;
  std::string dashBoundary_;    // "--" + boundary
  std::string nl_ = "\r\n";     // line ending, "\n" when the body's first delimiter uses that
  std::string nlDashBoundary_;  // nl_ + dashBoundary_
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes of buf_
  size_t clear_ = 0;            // [start_, clear_) is known to be part data
  bool eof_ = false;
  State state_ = State::Preamble;
  int partsRead_ = 0;
};

}  // namespace kavel::server
