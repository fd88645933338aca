// The blob store: the contents of configuration files, each stored once under the SHA-256 of
// its bytes. Under the data directory D a tenant's blobs live in D/blobs (D/blobs/t_<tenant>
// for any other tenant), one file per blob at <area>/<first two digits>/<digest>, mode 0600;
// an upload in progress is a temporary <area>/<xx>/.blob-* file beside it.
//
// No lock is taken: every upload hashes into its own temporary file and publishes it with
// one rename, so a reader sees no blob or the whole blob, and two uploads of one content
// both succeed. Blobs are never changed or removed once in place, which lets the bundle
// store test for them without a lock. An upload is flushed to disk, file and directory,
// before PutBlob returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "server/store/backend.h"
#include "platform/file.h"

namespace kavel::server {

class BlobStore {
 public:
  explicit BlobStore(std::string dataDir);

  // D/blobs for the default tenant, D/blobs/t_<tenant> for any other.
  std::string blobsDir(const std::string& tenant) const;
  std::string blobFile(const std::string& tenant, const std::string& digest) const;

  // The digests of the list that are not stored, in request order (a digest listed twice
  // and missing is listed twice). Fails with "invalid tenant %q" or, for the first malformed
  // digest, "invalid sha256 %q" (kind Invalid) and then gives no list.
  Result<std::vector<std::string>> HasBlobs(const std::string& tenant,
                                            const std::vector<std::string>& digests) const;

  // Stores the bytes of src under digest. A blob already stored makes this read src to its
  // end and succeed without comparing. Otherwise the bytes must number expectedSize (when
  // it is not negative: "blob size mismatch: got %d bytes, want %d") and hash to digest
  // ("blob hash mismatch: got %s, want %s"), both kind Invalid; an error of src is returned
  // as it is. A failed upload leaves nothing behind.
  Status PutBlob(const std::string& tenant, const std::string& digest, const ChunkSource& src,
                 int64_t expectedSize);
  // PutBlob in two steps. BeginBlob makes the temporary file (and a missing directory for
  // it) without flushing anything, or gives no file for a blob already stored; CommitBlob
  // checks size and hash as PutBlob does, then flushes and publishes the file.
  Result<BlobUpload> BeginBlob(const std::string& tenant, const std::string& digest) const;
  Status CommitBlob(const std::string& tenant, const std::string& digest, BlobUpload upload,
                    int64_t expectedSize) const;

  // Opens a stored blob; NotFound when it is missing, or the tenant or digest is malformed.
  Result<fs::File> OpenBlob(const std::string& tenant, const std::string& digest) const;

  // Removes the .blob-* files an interrupted server left in every tenant's area.
  void removeLeftovers() const;

 private:
  std::string root_;  // D/blobs
};

}  // namespace kavel::server
