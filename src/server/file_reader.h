// A read-only open file for serving downloads: sized once when opened, read sequentially or
// at an offset. Because it holds the open descriptor, a file replaced by rename or removed
// after the open keeps reading the bytes that were there when it was opened. One object
// belongs to one thread at a time; it is movable, and closes the file when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::server {

class FileReader {
 public:
  // NotFound when the file does not exist, IO for any other failure.
  static Result<FileReader> Open(const std::string& path);

  FileReader() = default;
  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // for sendfile; still owned by this object
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes from the current position; 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Reads up to n bytes at offset without moving the position; 0 at or past the end.
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) const;
  Status seek(uint64_t offset);
  void close();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

}  // namespace kavel::server
