/*
 * Stages an upload in a randomly named file in its target directory, hashing bytes as they are
 * written, then syncs, closes and renames it into place. Create opens the file, write appends and
 * hashes, finish syncs, closes and fixes the digest, and commitTo finishes if needed and renames.
 * path_ holds the temporary name until a commit or discard clears it. discard, run on destruction
 * and move-assignment, closes the file and unlinks any name still held.
 */
#include "server/store/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace kavel::server {

Result<StagedFile> StagedFile::Create(const std::string& dir, std::string_view prefix) {
  // A name clash needs a 48-bit coincidence; a few attempts cover it.
  for (int attempt = 0;; ++attempt) {
    auto rnd = randomBytes(6);
    if (!rnd) return std::unexpected(rnd.error());
    std::string path = fmt::format("{}/{}{}", dir, prefix, hexEncode(*rnd));
    // O_EXCL makes an existing name fail with EEXIST instead of opening a file already there.
    fs::File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), path);
    if (!file.isOpen()) {
      // Attempts 0 to 7 retry on EEXIST, so at most nine names are tried before failing.
      if (errno == EEXIST && attempt < 8) continue;
      return std::unexpected(sysError("open", path, errno));
    }
    StagedFile f;
    f.file_ = std::move(file);
    f.dir_ = dir;
    f.path_ = std::move(path);
    f.hash_ = std::make_unique<Sha256>();
    return f;
  }
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : file_(std::move(o.file_)),
      dir_(std::move(o.dir_)),
      path_(std::exchange(o.path_, {})),
      hash_(std::move(o.hash_)),
      size_(o.size_),
      digest_(std::move(o.digest_)),
      finished_(o.finished_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    // This object's own staged file is dropped before it takes over o's.
    discard();
    file_ = std::move(o.file_);
    dir_ = std::move(o.dir_);
    path_ = std::exchange(o.path_, {});
    hash_ = std::move(o.hash_);
    size_ = o.size_;
    digest_ = std::move(o.digest_);
    finished_ = o.finished_;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  file_ = fs::File();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Status StagedFile::write(const void* data, size_t n) {
  // Writes after finish are refused, so the digest always covers every byte written.
  if (!file_.isOpen() || finished_) {
    return fail(ErrorKind::Invalid, "write {}: file is closed", path_);
  }
  if (auto st = file_.writeAll(data, n); !st) return st;
  hash_->update(data, n);
  size_ += n;
  return {};
}

Status StagedFile::finish() {
  if (finished_) return {};
  if (!file_.isOpen()) return fail(ErrorKind::Invalid, "close {}: file is closed", path_);
  // The bytes reach the disk before anyone is told they are stored.
  if (auto st = file_.sync(); !st) return st;
  if (auto st = file_.close(); !st) return st;
  // The digest is fixed only once sync and close have succeeded.
  digest_ = hash_->hexDigest();
  finished_ = true;
  return {};
}

Status StagedFile::commitTo(const std::string& target) {
  if (!finished_) {
    if (auto st = finish(); !st) return st;
  }
  // After a successful commit path_ is empty, so a second commit is refused.
  if (path_.empty())
    return fail(ErrorKind::Invalid, "rename to {}: file already committed", target);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return fail(ErrorKind::IO, "rename {} {}: {}", path_, target, errnoText(errno));
  }
  // Clearing the name keeps discard from unlinking by the old temporary name.
  path_.clear();
  return {};
}

}  // namespace kavel::server
