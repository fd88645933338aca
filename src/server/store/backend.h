// The operations of the store that the HTTP layer calls. DiskStore (disk_store.h) is the real
// implementation; tests of the HTTP layer may put a fake in its place. Every operation takes
// the tenant first (empty: the default tenant) and is safe to call from many request threads
// at once.
//
// Not found is reported as an error of kind NotFound (or an empty optional), which callers
// test by kind. Other errors carry their own text, file paths included.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "platform/error.h"
#include "platform/file.h"
#include "server/shared_texts.h"
#include "server/store/bundle_key.h"
#include "server/store/staged_file.h"

namespace kavel::server {

// Filters of a session listing; an empty filter accepts every value. Agent, Project and Host
// compare exactly; Query matches case-insensitively inside "title project session_id".
struct ListFilter {
  std::string Agent{};
  std::string Project{};
  std::string Host{};
  std::string Query{};

  // Whether the filter lets every session through.
  bool empty() const { return Agent.empty() && Project.empty() && Host.empty() && Query.empty(); }
};

// A stored session's record as list answers carry it: its compact JSON, the reply body of
// the record without the line feed. Made once for each version of a record and never changed
// after, so that an answer being written shares it with the store instead of copying it.
using EncodedSession = SharedText;
using EncodedSessions = SharedTexts;

// The record of s as the store keeps it ready.
EncodedSession encodeSession(const api::Session& s);

// The session list at one position of the tenant's change feed. Positions count the
// changes made to a tenant's list since the store was opened; they mean something only to
// the store that gave them (see Epoch).
struct ListedSessions {
  EncodedSessions sessions;  // matching the filter, newest updated_at first; never null
  uint64_t position = 0;     // the list reflects every change up to this one
};

// What changed in a tenant's list after one position.
struct ListChanges {
  // True when the position could not be served (older than the deletions still remembered,
  // or beyond the current one): then sessions is the whole filtered list.
  bool full = false;
  // Created or updated after the position and matching the filter, newest first; never null.
  EncodedSessions sessions;
  // Ids deleted after the position, and ids changed after it that no longer match the
  // filter; a caller keeping an earlier list drops them.
  std::vector<std::string> deleted;
  uint64_t position = 0;  // the answer reflects every change up to this one
};

// An archive opened for download, with the session it belongs to.
struct OpenedArchive {
  fs::File file;
  api::Session session;
};

// A blob being received: the file its bytes go to, or none when the blob is stored already
// (its bytes are then read and dropped).
struct BlobUpload {
  std::optional<StagedFile> file;
  bool madeDir = false;  // its directory was made for it, and reaches the disk with it
};

// Fills buf with up to n bytes of an upload and returns how many; 0 means the end. An error
// ends the upload and is returned by Put unchanged (kind TooLarge for a body over its limit).
using ChunkSource = std::function<Result<size_t>(char* buf, size_t n)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // -- sessions

  // Starts receiving a session archive for the tenant: a temporary file in the tenant's
  // sessions directory. The HTTP layer writes the archive's bytes into it as they arrive and
  // hands it to Put; dropping it instead removes the file. Fails with "invalid tenant %q".
  virtual Result<StagedFile> BeginUpload(const std::string& tenant) = 0;

  // Stores an uploaded session under meta.Key. Same digest as the stored archive of that key:
  // the stored record unchanged, status "unchanged", nothing written. Otherwise the archive
  // and its metadata replace the old ones (status "updated", id and created_at kept) or are
  // new (status "created"). id, size, sha256, created_at and updated_at are the server's;
  // every other field is taken from meta. When this returns success the archive and the
  // metadata are on disk.
  virtual Result<api::PushResult> Put(const std::string& tenant, api::Session meta,
                                      StagedFile upload) = 0;

  // BeginUpload, then every chunk of src, then Put. An error of src is returned as it is.
  Result<api::PushResult> Put(const std::string& tenant, api::Session meta, const ChunkSource& src);

  // The session stored under exactly this id.
  virtual std::optional<api::Session> Get(const std::string& tenant, const std::string& id) = 0;

  // Opens the archive of a session (NotFound when there is no such session). A later update
  // or delete does not disturb the open file.
  virtual Result<OpenedArchive> OpenArchive(const std::string& tenant, const std::string& id) = 0;

  // Sessions matching the filter, newest updated_at first; empty when there are none.
  virtual std::vector<api::Session> List(const std::string& tenant, const ListFilter& filter) = 0;

  // List as the records kept ready, with the position of the tenant's change feed that it
  // reflects.
  virtual ListedSessions ListAt(const std::string& tenant, const ListFilter& filter) = 0;

  // What changed in the filtered list after `position` (see ListChanges).
  virtual ListChanges ChangesSince(const std::string& tenant, const ListFilter& filter,
                                   uint64_t position) = 0;

  // Chosen at random when the store is made: a position handed out by another store (an
  // earlier server process) is recognised by its different epoch.
  virtual const std::string& Epoch() const = 0;

  // The full id of a stored session given its id or an unambiguous prefix of it. NotFound
  // when nothing matches; kind Ambiguous "ambiguous id prefix %q" when two ids share it.
  virtual Result<std::string> ResolveID(const std::string& tenant, const std::string& text) = 0;

  // Removes a session (NotFound when there is no such session).
  virtual Status Delete(const std::string& tenant, const std::string& id) = 0;

  // -- blobs: file contents stored once under their SHA-256 (blob_store.h)

  // The digests of the list that are not stored, in request order; kind Invalid for a
  // malformed tenant or digest ("invalid sha256 %q").
  virtual Result<std::vector<std::string>> HasBlobs(const std::string& tenant,
                                                    const std::vector<std::string>& digests) = 0;
  // Stores the bytes of src under digest; expectedSize < 0 means no size to test. Size and
  // hash mismatches are kind Invalid; an error of src is returned as it is.
  virtual Status PutBlob(const std::string& tenant, const std::string& digest,
                         const ChunkSource& src, int64_t expectedSize) = 0;
  // PutBlob in two steps, for a body that arrives while no thread waits for it: BeginBlob
  // only makes the temporary file (no flush); the HTTP layer writes the bytes into it as they
  // arrive; CommitBlob checks, flushes and publishes them.
  virtual Result<BlobUpload> BeginBlob(const std::string& tenant, const std::string& digest) = 0;
  virtual Status CommitBlob(const std::string& tenant, const std::string& digest,
                            BlobUpload upload, int64_t expectedSize) = 0;
  // A stored blob (NotFound when missing).
  virtual Result<fs::File> OpenBlob(const std::string& tenant, const std::string& digest) = 0;

  // -- bundles: numbered versions of configuration units (bundle_store.h)

  // The next version of a unit. Refusals: kind Stale for a parent that is not the head
  // (unless force), kind MissingBlob for files whose blob is not stored, kind Invalid for a
  // malformed key or file list.
  virtual Result<api::Bundle> PutBundle(const std::string& tenant, const BundleKey& key,
                                        api::Bundle b, bool force) = 0;
  // Version `version` of a unit (0: the head).
  virtual std::optional<api::Bundle> GetBundle(const std::string& tenant, const BundleKey& key,
                                               int64_t version) = 0;
  // The heads of the units matching the filter, sorted by scope, agent, project and name.
  virtual std::vector<api::Bundle> ListBundles(const std::string& tenant,
                                               const BundleFilter& filter) = 0;
  // ListBundles as the body of a JSON reply ("[...]" and a line feed).
  virtual std::string ListBundlesReply(const std::string& tenant, const BundleFilter& filter) = 0;
  // Every readable version of a unit, newest first.
  virtual std::vector<api::Bundle> BundleHistory(const std::string& tenant,
                                                 const BundleKey& key) = 0;
  // Removes a unit and all its versions (NotFound when it has no head).
  virtual Status DeleteBundle(const std::string& tenant, const BundleKey& key) = 0;
};

}  // namespace kavel::server
