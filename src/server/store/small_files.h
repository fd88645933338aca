// Reading many small files relative to one open directory, as start-up does with every
// session record and every unit's HEAD and version: open, read into a buffer that is reused
// from file to file, close; no stat and no allocation per file. A read shorter than asked is
// taken as the end of a regular file, which saves the last read on each file; when the
// decoder refuses what such a read gave, the rest is read to be sure and the decoder asked
// again, so a file is never judged by a part of it. One reader per thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/file.h"

namespace kavel::server {

class SmallFileReader {
 public:
  SmallFileReader() : buf_(16 * 1024, '\0') {}

  // Reads the file `name` of the directory dirFd and hands its text to decode, a callable
  // bool(std::string_view); the text is valid only during the call. False when the file
  // cannot be opened or read (failure() then says why), or decode refuses its whole text.
  template <class Decode>
  bool read(int dirFd, const char* name, Decode&& decode) {
    failure_.clear();
    fs::File file(open(dirFd, name));
    const int fd = file.fd();
    if (fd < 0) return false;
    size_t len = 0;
    bool complete = false;
    bool ok = start(fd, len, complete) &&
              (decode(std::string_view(buf_.data(), len)) ||
               (!complete && finish(fd, len) && decode(std::string_view(buf_.data(), len))));
    return ok;
  }

  // Why the last read failed to open or read its file ("open: permission denied"); empty
  // when it succeeded or only the decoder refused the text.
  const std::string& failure() const { return failure_; }

 private:
  int open(int dirFd, const char* name);
  // One read into the buffer after its first len bytes, growing it when full: the bytes
  // read (0 at the end of the file), or -1 once failure_ says why.
  ssize_t readMore(int fd, size_t len);
  // Reads from the start until a short read; complete when the end was seen for certain.
  bool start(int fd, size_t& len, bool& complete);
  // Reads on to the end after a short read; false when there was nothing more.
  bool finish(int fd, size_t& len);

  std::string buf_;
  std::string failure_;
};

}  // namespace kavel::server
