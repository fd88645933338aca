/*
 * Keeps blobs under blobs/ in the data directory, or blobs/t_<tenant>/ for a named tenant, in a
 * two-character directory named after the digest's first two characters. An upload goes through
 * BeginBlob, the caller's writes and then CommitBlob. BeginBlob finds a stored blob or stages a
 * .blob- temporary file. CommitBlob checks size and hash, moves the file under its digest and
 * syncs the directories so the new name reaches the disk. PutBlob runs those steps over a pull
 * source. removeLeftovers deletes the .blob- files that staging leaves behind.
 */
#include "server/store/blob_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "server/store/bundle_key.h"
#include "server/store/durable_file.h"
#include "server/store/staged_file.h"
#include "server/store/disk_store.h"

namespace kavel::server {

namespace {

constexpr std::string_view kTempPrefix = ".blob-";
constexpr size_t kChunk = 256 * 1024;

// Reads src to its end, throwing the bytes away.
Status drain(const ChunkSource& src) {
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = src(buf.get(), kChunk);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
  }
}

// Removes the .blob-* files of one area's two-digit directories.
void removeTempFiles(const std::string& area) {
  auto shards = fs::listDir(area);
  if (!shards) return;
  for (const auto& shard : *shards) {
    // Only two-character directories hold blobs; t_ tenant directories are skipped here and
    // visited by removeLeftovers.
    if (shard.type != fs::FileType::Directory || shard.name.size() != 2) continue;
    const std::string dir = area + "/" + shard.name;
    auto entries = fs::listDir(dir);
    if (!entries) continue;
    bool removed = false;
    for (const auto& e : *entries) {
      if (e.type == fs::FileType::Regular && e.name.starts_with(kTempPrefix)) {
        // Collects whether any unlink succeeded, so the directory is synced only when it changed.
        removed |= ::unlink((dir + "/" + e.name).c_str()) == 0;
      }
    }
    // Temporary files a crash brings back are removed again at the next start.
    if (removed) (void)fs::fsyncDir(dir);
  }
}

}  // namespace

BlobStore::BlobStore(std::string dataDir) : root_(std::move(dataDir) + "/blobs") {}

std::string BlobStore::blobsDir(const std::string& tenant) const {
  // The default tenant's shards sit directly under root_. For a digest starting "ab", tenant x
  // gives blobs/t_x/ab/<digest>.
  if (tenant.empty()) return root_;
  return root_ + "/t_" + tenant;
}

std::string BlobStore::blobFile(const std::string& tenant, const std::string& digest) const {
  return blobsDir(tenant) + "/" + digest.substr(0, 2) + "/" + digest;
}

Result<std::vector<std::string>> BlobStore::HasBlobs(
    const std::string& tenant, const std::vector<std::string>& digests) const {
  if (!validTenant(tenant)) return invalidTenant(tenant);
  std::vector<std::string> missing;
  for (const auto& d : digests) {
    // One malformed digest fails the whole check, not only that entry.
    if (!validSHA(d)) return fail(ErrorKind::Invalid, "invalid sha256 {}", quote(d));
    struct stat st {};
    // Any stat failure, not only absence, counts as missing, so the client sends that blob.
    if (::stat(blobFile(tenant, d).c_str(), &st) != 0) missing.push_back(d);
  }
  return missing;
}

Status BlobStore::PutBlob(const std::string& tenant, const std::string& digest,
                          const ChunkSource& src, int64_t expectedSize) {
  auto upload = BeginBlob(tenant, digest);
  if (!upload) return fail(upload.error());
  // Stored already: the body is still read to its end and discarded, with no size or hash check.
  if (!upload->file) return drain(src);
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = src(buf.get(), kChunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = upload->file->write(buf.get(), *n); !w) return w;
  }
  return CommitBlob(tenant, digest, std::move(*upload), expectedSize);
}

Result<BlobUpload> BlobStore::BeginBlob(const std::string& tenant,
                                        const std::string& digest) const {
  if (!validTenant(tenant)) return invalidTenant(tenant);
  if (!validSHA(digest)) return fail(ErrorKind::Invalid, "invalid sha256 {}", quote(digest));
  struct stat st {};
  // A blob already present yields an upload without a file, which CommitBlob accepts as done.
  if (::stat(blobFile(tenant, digest).c_str(), &st) == 0) return BlobUpload{};
  BlobUpload upload;
  const std::string dir = blobsDir(tenant) + "/" + digest.substr(0, 2);
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto made = fs::makeDirs(dir, 0700); !made) return fail(made.error());
    // Records that the shard directory is new, so CommitBlob also syncs the entries above it.
    upload.madeDir = true;
  }
  auto file = StagedFile::Create(dir, kTempPrefix);
  if (!file) return fail(file.error());
  upload.file = std::move(*file);
  return upload;
}

Status BlobStore::CommitBlob(const std::string& tenant, const std::string& digest,
                             BlobUpload upload, int64_t expectedSize) const {
  if (!upload.file) return {};
  StagedFile& file = *upload.file;
  if (auto done = file.finish(); !done) return done;
  // A negative expectedSize skips the size test; the digest is always compared.
  if (expectedSize >= 0 && file.size() != uint64_t(expectedSize)) {
    return fail(ErrorKind::Invalid, "blob size mismatch: got {} bytes, want {}", file.size(),
                expectedSize);
  }
  if (file.digest() != digest) {
    return fail(ErrorKind::Invalid, "blob hash mismatch: got {}, want {}", file.digest(), digest);
  }
  const std::string dir = file.dir();
  if (auto moved = file.commitTo(blobFile(tenant, digest)); !moved) return moved;
  // Syncing the shard directory makes the rename itself durable, not just the file's bytes.
  if (auto synced = fs::fsyncDir(dir); !synced) return synced;
  if (upload.madeDir) {
    // The directories made for it reach the disk too: each one's entry in its parent, up to
    // the data directory.
    const std::string top = paths::dir(root_);
    // With root_ data/blobs, top is data. For dir data/blobs/t_x/ab it syncs data/blobs/t_x, then
    // data/blobs, then data, and stops once d is data.
    for (std::string d = dir; d.size() > top.size(); d = paths::dir(d)) {
      if (auto synced = fs::fsyncDir(paths::dir(d)); !synced) return synced;
    }
  }
  return {};
}

Result<fs::File> BlobStore::OpenBlob(const std::string& tenant, const std::string& digest) const {
  // A malformed tenant or digest is answered as NotFound, like a missing blob.
  if (!validTenant(tenant) || !validSHA(digest)) return fail(ErrorKind::NotFound, "no such blob");
  return fs::File::openRead(blobFile(tenant, digest));
}

void BlobStore::removeLeftovers() const {
  // First the default tenant's shards under root_, then those of each t_ directory.
  removeTempFiles(root_);
  auto entries = fs::listDir(root_);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type == fs::FileType::Directory && e.name.starts_with("t_")) {
      removeTempFiles(root_ + "/" + e.name);
    }
  }
}

}  // namespace kavel::server
