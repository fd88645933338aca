/*
 * Implements File on raw POSIX descriptors. Each factory leaves one descriptor owned by one File.
 * The move operations set the source's descriptor to -1, so only one destructor closes it. Reads
 * and writes retry on EINTR, and writeAll with pieces batches them into writev calls of at most
 * IOV_MAX buffers. close and release both clear fd_, after which the destructor does nothing.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace kavel::fs {

File::File(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}

File::File(File&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  // The self check keeps a self-move from closing the descriptor it would then keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::openRead(const std::string& path) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!f.isOpen()) return fail(sysError("open", path, errno));
  // The size comes from the open descriptor, so it describes the file that was opened even if the
  // path is replaced later.
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::IO, "open {}: not a regular file", path);
  f.size_ = static_cast<uint64_t>(st.st_size);
  return f;
}

Result<File> File::anonymous(const std::string& dir) {
  File f(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), dir);
  if (f.isOpen()) return f;
  // Only these errno values lead to the named-file route; any other failure is reported unchanged.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail(sysError("create temporary file in", dir, errno));
  }
  // A file system without unnamed files: a named one, unlinked at once.
  std::string tmpl = dir + "/kavel-XXXXXX";
  // mkostemp fills in the XXXXXX in tmpl, so the unlink removes the name that was actually
  // created. The File keeps the directory as its path for error texts.
  f = File(::mkostemp(tmpl.data(), O_CLOEXEC), dir);
  if (!f.isOpen()) return fail(sysError("create temporary file in", dir, errno));
  ::unlink(tmpl.c_str());
  return f;
}

Result<File> File::inMemory(const std::string& name) {
  File f(::memfd_create(name.c_str(), MFD_CLOEXEC), name);
  if (!f.isOpen()) return fail(sysError("create in-memory file", name, errno));
  return f;
}

Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    // A short count is returned as it is; a caller that needs more bytes loops.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

Result<size_t> File::readAt(char* buf, size_t n, uint64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

Status File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(sysError("seek", path_, errno));
  }
  return {};
}

Status File::writeAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // write may take fewer bytes than asked. The loop moves past what was taken until n reaches 0.
    ssize_t put = ::write(fd_, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path_, errno));
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Status File::writeAll(std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  size_t next = 0;  // the first piece not yet in iov
  while (next < pieces.size() || !iov.empty()) {
    while (iov.size() < IOV_MAX && next < pieces.size()) {
      std::string_view p = pieces[next++];
      // Empty pieces are skipped, so a call whose pieces are all empty makes no system call and
      // succeeds.
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    if (iov.empty()) break;
    ssize_t put = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path_, errno));
    }
    // Drops what was written: whole buffers from the front, then part of the next one.
    auto left = static_cast<size_t>(put);
    size_t done = 0;
    while (done < iov.size() && left >= iov[done].iov_len) left -= iov[done++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(done));
    if (left > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return {};
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(sysError("sync", path_, errno));
  return {};
}

Status File::close() {
  // fd_ is cleared before ::close runs, so the destructor never closes it again, even when close
  // fails.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(sysError("close", path_, errno));
  return {};
}

// After release the caller owns the descriptor, and this File no longer closes it.
int File::release() { return std::exchange(fd_, -1); }

}  // namespace kavel::fs
