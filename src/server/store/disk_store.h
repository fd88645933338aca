// DiskStore: the server's storage back end over a data directory D. It keeps the metadata of
// every stored session of every tenant in memory and the archives and metadata files on
// disk under D/sessions (D/sessions/t_<tenant> for a non-default tenant):
//   <id>.tar.gz   the archive exactly as uploaded, mode 0600
//   <id>.json     its Session record, indented JSON, mode 0600
//   <id>.json.tmp the next record while an upload is being published
//   .upload-*     an upload in progress
// Built once at start by OpenStore and shared by every request thread. One reader-writer
// lock covers the session index of all tenants, and no disk flush or rename ever happens
// under it: Put streams and hashes an upload without it, takes the lock of its session key
// (so uploads of one key are applied in turn, each seeing the one before), looks the key up
// under the shared index lock, writes and renames its files, and holds the index lock
// exclusively only to publish the new record. Delete does the same with its file removals.
// Get, List and ResolveID share the index lock; a waiting writer goes before new readers,
// so heavy listing cannot hold an upload back. Each record is also kept encoded, as list
// answers carry it, and an index in list order is kept beside it, so that a listing only
// collects pointers to shared records under the lock and nothing is sorted or encoded then. Files
// are opened for download after the lock is released.
//
// Start-up only reads and indexes the records. Their list encodings and search texts are made
// afterwards: by a background pass (PrepareListings, started once the server listens) or, for
// whatever it has not reached, by the first listing that needs them; a listing gives the same
// bytes either way.
//
// Publishing order, so that a crash never leaves a record describing another archive: the
// new record is written and flushed to <id>.json.tmp, the upload is renamed to <id>.tar.gz,
// the record is renamed to <id>.json, and the directory is flushed. At start a leftover
// <id>.json.tmp is settled by hashing that one archive and keeping the record that matches,
// and leftover .upload-* files are removed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/records.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/shared_mutex.h"
#include "server/store/backend.h"
#include "server/store/blob_store.h"
#include "server/store/bundle_store.h"

namespace kavel::server {

// Empty, or only ASCII letters, digits, "-" and "_".
bool validTenant(std::string_view tenant);
// The refusal of a malformed tenant: "invalid tenant %q" (kind Invalid).
std::unexpected<Error> invalidTenant(std::string_view tenant);

// The lower-cased text a listing's query is matched against: title, project and session id.
std::string searchText(const api::Session& s);

class DiskStore : public Backend {
 public:
  explicit DiskStore(std::string dataDir);
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  Result<StagedFile> BeginUpload(const std::string& tenant) override;
  using Backend::Put;
  Result<api::PushResult> Put(const std::string& tenant, api::Session meta,
                              StagedFile upload) override;
  std::optional<api::Session> Get(const std::string& tenant, const std::string& id) override;
  Result<OpenedArchive> OpenArchive(const std::string& tenant, const std::string& id) override;
  std::vector<api::Session> List(const std::string& tenant, const ListFilter& filter) override;
  ListedSessions ListAt(const std::string& tenant, const ListFilter& filter) override;
  ListChanges ChangesSince(const std::string& tenant, const ListFilter& filter,
                           uint64_t position) override;
  const std::string& Epoch() const override { return epoch_; }
  Result<std::string> ResolveID(const std::string& tenant, const std::string& text) override;
  Status Delete(const std::string& tenant, const std::string& id) override;

  Result<std::vector<std::string>> HasBlobs(const std::string& tenant,
                                            const std::vector<std::string>& digests) override {
    return blobs_.HasBlobs(tenant, digests);
  }
  Status PutBlob(const std::string& tenant, const std::string& digest, const ChunkSource& src,
                 int64_t expectedSize) override {
    return blobs_.PutBlob(tenant, digest, src, expectedSize);
  }
  Result<BlobUpload> BeginBlob(const std::string& tenant, const std::string& digest) override {
    return blobs_.BeginBlob(tenant, digest);
  }
  Status CommitBlob(const std::string& tenant, const std::string& digest, BlobUpload upload,
                    int64_t expectedSize) override {
    return blobs_.CommitBlob(tenant, digest, std::move(upload), expectedSize);
  }
  Result<fs::File> OpenBlob(const std::string& tenant, const std::string& digest) override {
    return blobs_.OpenBlob(tenant, digest);
  }
  Result<api::Bundle> PutBundle(const std::string& tenant, const BundleKey& key, api::Bundle b,
                                bool force) override {
    return bundles_.PutBundle(tenant, key, std::move(b), force);
  }
  std::optional<api::Bundle> GetBundle(const std::string& tenant, const BundleKey& key,
                                       int64_t version) override {
    return bundles_.GetBundle(tenant, key, version);
  }
  std::vector<api::Bundle> ListBundles(const std::string& tenant,
                                       const BundleFilter& filter) override {
    return bundles_.ListBundles(tenant, filter);
  }
  std::string ListBundlesReply(const std::string& tenant, const BundleFilter& filter) override {
    return bundles_.ListBundlesReply(tenant, filter);
  }
  std::vector<api::Bundle> BundleHistory(const std::string& tenant, const BundleKey& key) override {
    return bundles_.BundleHistory(tenant, key);
  }
  Status DeleteBundle(const std::string& tenant, const BundleKey& key) override {
    return bundles_.DeleteBundle(tenant, key);
  }

  // Loads the bundle heads of every tenant and removes what interrupted blob and bundle
  // writes left behind; part of OpenStore.
  Status loadBundles();

  // Reads the sessions of one tenant from dir into the index, replacing what was loaded for
  // that tenant before. A missing dir registers nothing. Unreadable or corrupt metadata files
  // are skipped; leftovers of an interrupted server are settled first (see above).
  Status loadScope(const std::string& tenant, const std::string& dir);
  // The same over the entries of dir as the caller listed them (fs::listDir).
  Status loadListed(const std::string& tenant, const std::string& dir,
                    std::vector<fs::DirEntry> listed);

  // The tenants that have stored sessions (or had, since the store was opened).
  std::vector<std::string> Tenants() const;

  // Starts one low-priority thread that makes the list encodings and search texts of the
  // records loaded at start, a block at a time, so that the first listings find them ready.
  // Listings are right without it, only the first ones slower. At most once.
  void PrepareListings();

  // D/sessions for the default tenant, D/sessions/t_<tenant> for any other.
  std::string tenantDir(const std::string& tenant) const;
  const std::string& dataDir() const { return dataDir_; }

 private:
  struct Entry {
    api::Session session;
    // Of session; null for a record loaded at start until it is made (see Scope::prepared).
    mutable EncodedSession encoded;
    size_t row = 0;         // its place in Scope::rows
    uint64_t position = 0;  // of its last change in Scope::changed
  };
  // List order: newest updated_at first, then by id so that equal times keep one order.
  struct ListOrder {
    bool operator()(const Entry* a, const Entry* b) const;
  };
  // What a search scans: the lower-cased text a query is matched against, kept in one
  // contiguous list so that a search over many sessions walks memory in order.
  struct Row {
    mutable std::string haystack;  // made with the entry's encoding
    const Entry* entry;            // points into byID; nodes of an unordered_map stay put
  };
  using IDMap = std::unordered_map<std::string, Entry>;
  using KeyMap = std::unordered_map<std::string, std::string>;  // key → id
  // A deleted session, remembered for a while so that a caller holding an older list
  // learns of the deletion.
  struct Tombstone {
    uint64_t position;
    std::string id;
    Time at;
  };
  // A flag that moves with its scope.
  struct Flag {
    std::atomic<bool> value;
    explicit Flag(bool v) : value(v) {}
    Flag(Flag&& o) noexcept : value(o.value.load()) {}
    Flag& operator=(Flag&& o) noexcept {
      value.store(o.value.load());
      return *this;
    }
  };
  // One tenant's session area.
  struct Scope {
    std::string dir;
    IDMap byID;
    KeyMap byKey;
    std::vector<Row> rows;
    std::set<const Entry*, ListOrder> order;  // every entry, in list order
    // The records of the whole list in list order, made by the first unfiltered listing
    // after a change and shared by the listings after it until the next change; guarded
    // by cacheMu_ under the shared index lock, dropped under the exclusive one.
    mutable EncodedSessions wholeList;
    // The change feed: a counter of changes, the position of each stored session's last
    // change, and the deletions still remembered (oldest first). A position below
    // `forgotten` may have missed a deletion.
    uint64_t position = 0;
    std::map<uint64_t, const Entry*> changed;  // position → the entry changed last there
    std::deque<Tombstone> tombstones;
    uint64_t forgotten = 0;
    // Whether every entry has its encoding and search text. Entries loaded at start get
    // them later, under cacheMu_ with mu_ shared (rows before `prepareFrom` were seen to);
    // set, under cacheMu_ or mu_ held exclusively, once none is missing, after which they are
    // read without cacheMu_. Entries stored by Put come with theirs.
    mutable Flag prepared{true};
    mutable size_t prepareFrom = 0;

    // Stores s (encoded: its record) under its id, replacing an earlier record of that id.
    // Keys are the caller's.
    void upsert(api::Session s, EncodedSession encoded);
    // The same for a record already in a map node (built away from the lock at start),
    // whose encoding and search text are made later; the list order is the caller's.
    void load(IDMap::node_type node);
    void erase(IDMap::iterator it);
    // Moves the entry to a new position of the change feed.
    void touch(Entry& e);
  };
  // One metadata file as read at start, its map nodes built by a loading thread.
  struct LoadedRecord;
  struct OrderKey;
  static void readRecords(const std::string& dir, const std::vector<std::string>& names,
                          std::vector<LoadedRecord>& out);

  Scope& scopeLocked(const std::string& tenant);            // mu_ held exclusively
  const Scope* findScope(const std::string& tenant) const;  // mu_ held

  // The writers' lock of one session key of one tenant, held from its lookup to its
  // publication; released when the object goes away.
  class KeyLock {
   public:
    KeyLock(DiskStore& store, std::string name);
    ~KeyLock();
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

   private:
    DiskStore& store_;
    std::string name_;
    std::mutex* mu_;
  };
  struct KeyLatch {
    std::mutex mu;
    int users = 0;
  };
  // A fresh id no stored session and no upload in progress has; released by releaseID
  // once the upload is published or given up.
  Result<std::string> reserveID(const std::string& tenant);
  void releaseID(const std::string& tenant, const std::string& id);

  // Makes the missing encodings and search texts of the scope's entries, at most `limit` of
  // them; true when none is missing any more. mu_ held shared and cacheMu_ held.
  static bool prepare(const Scope& scope, size_t limit);
  // Makes sure every entry of the scope has its encoding and search text; mu_ held.
  void prepared(const Scope& scope) const;
  // The background pass of PrepareListings.
  void prepareAll(std::stop_token stop);

  // Entries of the scope that match the filter, in list order; mu_ held, the scope prepared
  // when the filter holds a query.
  static std::vector<const Entry*> matching(const Scope& scope, const ListFilter& filter);
  // The records of the filtered list; mu_ held.
  EncodedSessions listed(const Scope& scope, const ListFilter& filter) const;

  std::string epoch_;
  std::string root_;  // D/sessions
  mutable SharedMutex mu_;
  mutable std::mutex cacheMu_;  // guards Scope::wholeList while mu_ is shared
  std::mutex keysMu_;           // guards latches_ and reserved_, never held while waiting for a key
  std::unordered_map<std::string, KeyLatch> latches_;  // tenant "\0" key → its writers' lock
  std::unordered_set<std::string> reserved_;           // tenant "\0" id of uploads in progress
  std::unordered_map<std::string, Scope> scopes_;
  std::string dataDir_;
  BlobStore blobs_;
  BundleStore bundles_;
  // The background pass, once started; last, so that it is stopped and joined before the
  // index goes away.
  std::jthread preparer_;
};

// Deletions are remembered this long, and at most this many per tenant; a caller whose
// list is older gets the whole list again.
inline constexpr std::chrono::hours kTombstoneAge{7 * 24};
inline constexpr size_t kMaxTombstones = 100000;

// Opens the store over data directory D: creates D/sessions (mode 0700) and loads the
// default tenant from it and every other tenant from its t_<tenant> directories.
Result<std::unique_ptr<DiskStore>> OpenStore(const std::string& dataDir);

// A fresh session id: 8 secure random bytes as 16 lower-case hex digits.
Result<std::string> newID();

}  // namespace kavel::server
