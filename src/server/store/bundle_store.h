// The bundle store: numbered versions of configuration units. Each accepted push of a unit
// becomes its next version, a Bundle record listing the unit's files by digest (the bytes
// live in the blob store). Under the data directory D a tenant's units live in D/bundles
// (D/bundles/t_<tenant> for any other tenant):
//   <area>/<scope>/<agent>/<name>/            a "user" or "org" unit (a name of several
//                                             segments gives nested directories)
//   <area>/project/<agent>/<hash>/<name>/     a "project" unit, hash = projectHash(project)
//   <unit>/v<N>.json                          version N, indented JSON, mode 0600
//   <unit>/HEAD                               "N\n": the number of the current version
//   <unit>/v<N>.json.tmp, <unit>/HEAD.tmp     writes in progress
// The key stored inside each version is authoritative; directory names only locate files.
//
// The head of every unit is kept in memory. A push is decided under its unit's own lock:
// validation, the blob test and skill parsing come first and write nothing; then the parent
// is checked against the head, the version file is written and flushed, and HEAD is moved
// to it by rename and flushed, before the head in memory changes. A crash between the two
// leaves a version file that HEAD does not name; the unit restarts on its previous head,
// and the file is removed at start (or replaced by the next push that takes its number).
// Readers take only a short lock over the heads, never one held across a disk flush.
// Thread-safe; one object per data directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "platform/error.h"
#include "server/store/blob_store.h"
#include "server/store/bundle_key.h"

namespace kavel::server {

// The texts of the two refusals a push can meet besides malformed input. Errors of kind
// Stale and MissingBlob begin with them.
inline constexpr std::string_view kErrStaleParentText =
    "bundle is stale: parent is not the current head";
inline constexpr std::string_view kErrMissingBlobText = "bundle references a missing blob";

// How much of a SKILL.md is read for its frontmatter.
inline constexpr size_t kFrontmatterWindow = 64 * 1024;

class BundleStore {
 public:
  BundleStore(std::string dataDir, const BlobStore& blobs);
  BundleStore(const BundleStore&) = delete;
  BundleStore& operator=(const BundleStore&) = delete;

  // Creates D/bundles (mode 0700) and loads the head of every unit of every tenant, settling
  // what an interrupted server left: temporary files and version files above a unit's head
  // are removed. HEAD files that do not name a readable version with a valid key are
  // ignored, and their unit has no head.
  Status loadBundles();

  // Publishes the next version of a unit. The record's key fields are taken from key, its
  // version is head + 1, created is now, skills come from its SKILL.md files, files are
  // sorted by path; parent, host and author stay as sent. Unless force is set, a parent that
  // is not the current head (0 when the unit has none) is refused with kind Stale:
  // "bundle is stale: parent is not the current head (head=%d, parent=%d)". A file not in
  // the blob store is refused with kind MissingBlob naming the missing digests. Malformed
  // keys and files are kind Invalid. When this returns success the version is on disk.
  Result<api::Bundle> PutBundle(const std::string& tenant, const BundleKey& key, api::Bundle b,
                                bool force);

  // Version `version` of a unit; 0 means the head. Nothing for a malformed key, a unit
  // without head, or a version that is negative, above the head or unreadable.
  std::optional<api::Bundle> GetBundle(const std::string& tenant, const BundleKey& key,
                                       int64_t version) const;

  // The head of every unit that matches the filter, sorted by scope, agent, project, name.
  std::vector<api::Bundle> ListBundles(const std::string& tenant, const BundleFilter& f) const;
  // The same list as the body of a JSON reply. Each head is encoded once, when it is stored
  // or loaded, so a listing of many units costs copying text, not encoding records.
  std::string ListBundlesReply(const std::string& tenant, const BundleFilter& f) const;

  // Every readable version of a unit, newest first; empty when the unit has no head.
  std::vector<api::Bundle> BundleHistory(const std::string& tenant, const BundleKey& key) const;

  // Removes a unit with all its versions (NotFound when it has no head) and the directories
  // that become empty. The next push of the unit starts again at version 1.
  Status DeleteBundle(const std::string& tenant, const BundleKey& key);

  // The skills among files: name and description of every file whose last segment is
  // SKILL.md, read from the first 64 KiB of its blob, sorted by path. A blob that cannot be
  // opened is kind MissingBlob.
  Result<std::vector<api::SkillMeta>> parseSkills(const std::string& tenant,
                                                  const std::vector<api::BundleFile>& files) const;

  std::string bundlesDir(const std::string& tenant) const;
  std::string bundleDir(const std::string& tenant, const BundleKey& key) const;

 private:
  struct Head {
    api::Bundle bundle;
    std::string json;  // the compact JSON of bundle, as a listing sends it
  };
  using Heads = std::unordered_map<BundleKey, Head, BundleKeyHash>;
  static Head makeHead(api::Bundle b);
  // The heads of a tenant that match the filter, in listing order; mu_ held.
  std::vector<const Heads::value_type*> matching(const std::string& tenant,
                                                 const BundleFilter& f) const;

  // The lock that orders the writers of one unit.
  std::shared_ptr<std::mutex> unitLock(const std::string& tenant, const BundleKey& key);
  std::optional<api::Bundle> head(const std::string& tenant, const BundleKey& key) const;

  std::string root_;  // D/bundles
  const BlobStore& blobs_;

  mutable std::shared_mutex mu_;  // guards heads_; never held across file-system work
  std::unordered_map<std::string, Heads> heads_;  // tenant → unit → head

  std::mutex locksMu_;  // guards unitLocks_
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> unitLocks_;
};

// Version N of a unit from <dir>/v<N>.json; nothing when it is missing or unreadable.
std::optional<api::Bundle> readVersion(const std::string& dir, int64_t n);
// The number held by the text of a HEAD file: decimal with white space around it, above 0.
bool parseHead(std::string_view text, int64_t& n);
// The version HEAD names in dir; nothing when HEAD is missing, not a number above 0, or
// names a version that cannot be read.
std::optional<api::Bundle> readHead(const std::string& dir);

}  // namespace kavel::server
