/*
 * Implements SmallFileReader's private steps: open records the errno text in failure_, and
 * readMore makes one read, retried on EINTR, growing the buffer when full. start reads until a
 * short read or the end of the file. finish reads on to the end.
 */
#include "server/store/small_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace kavel::server {

int SmallFileReader::open(int dirFd, const char* name) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) failure_ = "open: " + errnoText(errno);
  return fd;
}

ssize_t SmallFileReader::readMore(int fd, size_t len) {
  // A full buffer doubles before the next read: 16 KiB filled exactly becomes 32 KiB.
  if (len == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    ssize_t n = ::read(fd, buf_.data() + len, buf_.size() - len);
    if (n >= 0) return n;
    if (errno != EINTR) {
      failure_ = "read: " + errnoText(errno);
      return -1;
    }
  }
}

bool SmallFileReader::start(int fd, size_t& len, bool& complete) {
  len = 0;
  for (;;) {
    ssize_t n = readMore(fd, len);
    if (n < 0) return false;
    complete = n == 0;
    len += size_t(n);
    // A read that exactly fills the buffer may not be the end, so reading goes on.
    if (complete || len < buf_.size()) return true;
  }
}

bool SmallFileReader::finish(int fd, size_t& len) {
  const size_t before = len;
  for (;;) {
    ssize_t n = readMore(fd, len);
    if (n < 0) return false;
    // When nothing followed the short read, the text already decoded was whole, so false avoids
    // decoding it twice.
    if (n == 0) return len > before;
    len += size_t(n);
  }
}

}  // namespace kavel::server
