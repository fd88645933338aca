// File: the one owner of an open file descriptor. It closes the descriptor when it goes away
// (or hands it over with release), remembers the path for error texts, and offers the few
// operations the code around it needs: whole reads and writes that retry on EINTR, positional
// reads for serving ranges, and a close that reports its error. Because it holds the open
// descriptor, a file renamed over or removed after the open keeps reading the bytes that were
// there when it was opened. One object belongs to one thread at a time; it is movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::fs {

class File {
 public:
  File() = default;
  // Takes ownership of fd (which may be -1: no file); path is used in error texts.
  explicit File(int fd, std::string path = {}) noexcept;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens a regular file for reading and notes its size. NotFound when it does not exist,
  // IO for anything else ("open PATH: reason", "open PATH: not a regular file").
  static Result<File> openRead(const std::string& path);
  // Creates a file in dir, open for reading and writing, that has no name: it is gone once
  // closed, however the process ends. Errors: "create temporary file in DIR: reason".
  static Result<File> anonymous(const std::string& dir);
  // Creates a file that lives in memory only (no file system, no name), open for reading and
  // writing; name shows in /proc and in error texts. Errors: "create in-memory file NAME: reason".
  static Result<File> inMemory(const std::string& name);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // still owned by this object
  const std::string& path() const { return path_; }
  // The size noted by openRead; 0 for a file made otherwise.
  uint64_t size() const { return size_; }

  // Up to n bytes from the current position; 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Up to n bytes at offset without moving the position; 0 at or past the end.
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) const;
  Status seek(uint64_t offset);
  // Writes all n bytes.
  Status writeAll(const void* data, size_t n);
  // Writes the pieces one after another, several per system call.
  Status writeAll(std::span<const std::string_view> pieces);
  // Flushes the file's bytes to disk.
  Status sync();
  // Closes the file and reports what close said; a file that is not open closes fine.
  Status close();
  // Gives up ownership and returns the descriptor.
  int release();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

}  // namespace kavel::fs
