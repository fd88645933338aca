/*
 * Sink and Source hand bytes to their callback when one is set, otherwise to their descriptor,
 * retrying calls a signal interrupted.
 */
#include <errno.h>
#include <unistd.h>

#include "archive/archive.h"

namespace kavel::archive {

Status Sink::write(std::string_view chunk) const {
  if (fn_) return fn_(chunk);
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", "archive", errno));
    }
    // A short write leaves the rest of the chunk for the next pass.
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> Source::read(char* buf, size_t cap) const {
  if (fn_) return fn_(buf, cap);
  for (;;) {
    ssize_t n = ::read(fd_, buf, cap);
    // Zero means end of input; a short count is returned unfilled.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(sysError("read", "archive", errno));
  }
}

}  // namespace kavel::archive
