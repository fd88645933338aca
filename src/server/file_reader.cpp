/*
 * Open accepts only regular files and records their size once from fstat. read uses the
 * descriptor's shared position, while readAt uses pread at an explicit offset and leaves that
 * position alone. A move hands the descriptor over and leaves -1 behind, so only one object ever
 * closes it.
 */
#include "server/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kavel::server {

Result<FileReader> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may change it.
    int err = errno;
    ::close(fd);
    return std::unexpected(sysError("stat", path, err));
  }
  // Directories and other non-regular files are refused as IO errors.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::IO, "open {}: not a regular file", path);
  }
  FileReader r;
  r.fd_ = fd;
  // The size is fixed at open time; growth of the file afterwards is not reflected.
  r.size_ = uint64_t(st.st_size);
  r.path_ = path;
  return r;
}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), path_(std::move(o.path_)) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    // The object's own descriptor is closed before taking the other's. The self-move check keeps
    // it from closing the descriptor it would keep.
    close();
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    path_ = std::move(o.path_);
  }
  return *this;
}

FileReader::~FileReader() { close(); }

Result<size_t> FileReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    // A result of 0 means end of file. Only EINTR loops, and any other error is returned.
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return std::unexpected(sysError("read", path_, errno));
  }
}

Result<size_t> FileReader::readAt(char* buf, size_t n, uint64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return std::unexpected(sysError("read", path_, errno));
  }
}

Status FileReader::seek(uint64_t offset) {
  if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) {
    return std::unexpected(sysError("seek", path_, errno));
  }
  return {};
}

void FileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 makes a second close, or the destructor after close, do nothing.
  fd_ = -1;
}

}  // namespace kavel::server
