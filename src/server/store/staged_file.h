// A file being received: bytes are appended to a hidden temporary file in the directory of
// their final place and hashed with SHA-256 in the same pass, so an upload is never held in
// memory and is published by one rename. Until it is committed the temporary file is
// removed when the object goes away, on every path out of an upload. One object belongs to
// one thread at a time; it is movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/file.h"

namespace kavel::server {

class StagedFile {
 public:
  // Creates dir/<prefix><random> with mode 0600 (prefix such as ".upload-"). dir must exist.
  static Result<StagedFile> Create(const std::string& dir, std::string_view prefix);

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Appends and hashes. Not allowed after finish().
  Status write(const void* data, size_t n);
  Status write(std::string_view s) { return write(s.data(), s.size()); }
  // Flushes the bytes to disk, closes the file and computes the digest. Idempotent.
  Status finish();

  bool finished() const { return finished_; }
  uint64_t size() const { return size_; }
  // The SHA-256 of the bytes as 64 lower-case hex digits; valid after finish().
  const std::string& digest() const { return digest_; }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // Renames the finished file to target (in the same directory); afterwards there is nothing
  // left to remove. The caller flushes the directory when it needs the rename durable.
  Status commitTo(const std::string& target);

 private:
  StagedFile() = default;
  void discard();

  fs::File file_;
  std::string dir_;
  std::string path_;  // empty once committed or discarded
  std::unique_ptr<Sha256> hash_;
  uint64_t size_ = 0;
  std::string digest_;
  bool finished_ = false;
};

}  // namespace kavel::server
