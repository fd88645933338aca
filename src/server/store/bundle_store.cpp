/*
 * Implements the bundle store's reads and writes over the in-memory map of heads and the per-unit
 * directories. Writers of one unit are ordered by a mutex from unitLock, while mu_ guards only the
 * map and is taken briefly: shared by readers, exclusive for the swap after a push or delete.
 * PutBundle validates and reads blobs before taking the unit lock, and writes the version file,
 * then HEAD, and only then the map. Older versions are read straight from their files, since
 * nothing rewrites them.
 */
#include "server/store/bundle_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "api/bundle_decode.h"
#include "api/json_codec.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "server/store/disk_store.h"
#include "server/store/durable_file.h"
#include "server/store/frontmatter.h"

namespace kavel::server {

namespace {

// For dir "u" and n 7 this gives "u/v7.json".
std::string versionFile(const std::string& dir, int64_t n) {
  return fmt::format("{}/v{}.json", dir, n);
}

bool isSkillFile(std::string_view path) {
  // The slash in the suffix matches only a whole last segment: "docs/SKILL.md" counts,
  // "MYSKILL.md" does not.
  return path == "SKILL.md" || path.ends_with("/SKILL.md");
}

// The first `limit` bytes of an open blob, or fewer when it ends or a read fails first.
std::string readWindow(fs::File& f, size_t limit) {
  // The buffer is sized for the whole window and trimmed afterwards. With a limit of 65536 and a
  // 1000-byte blob, the first read returns 1000, the second returns 0, and the result holds 1000
  // bytes.
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = f.read(out.data() + got, limit - got);
    // A failed read and end of file both stop the loop, keeping whatever arrived before them.
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<api::Bundle> readVersion(const std::string& dir, int64_t n) {
  auto text = fs::readFile(versionFile(dir, n));
  if (!text) return std::nullopt;
  api::Bundle b;
  if (!api::decodeBundleRecord(*text, b)) return std::nullopt;
  return b;
}

bool parseHead(std::string_view text, int64_t& n) {
  // Trimming lets the "N\n" text that PutBundle writes parse. The whole trimmed text must be
  // digits, and the value must be above 0, so "0", "-2" and "3x" are refused.
  std::string t = trimSpace(text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && end == t.data() + t.size() && n > 0;
}

std::optional<api::Bundle> readHead(const std::string& dir) {
  auto text = fs::readFile(dir + "/HEAD");
  int64_t n = 0;
  if (!text || !parseHead(*text, n)) return std::nullopt;
  return readVersion(dir, n);
}

// Only a reference to the blob store is kept, so that store must outlive this one.
BundleStore::BundleStore(std::string dataDir, const BlobStore& blobs)
    : root_(std::move(dataDir) + "/bundles"), blobs_(blobs) {}

std::string BundleStore::bundlesDir(const std::string& tenant) const {
  if (tenant.empty()) return root_;
  return root_ + "/t_" + tenant;
}

std::string BundleStore::bundleDir(const std::string& tenant, const BundleKey& key) const {
  std::string dir = bundlesDir(tenant) + "/" + key.Scope + "/" + key.Agent;
  // Only project units get the extra hash level. For the default tenant, key {user, a, "", x/y}
  // maps to root_/user/a/x/y.
  if (key.Scope == "project") dir += "/" + projectHash(key.Project);
  return dir + "/" + key.Name;
}

std::shared_ptr<std::mutex> BundleStore::unitLock(const std::string& tenant, const BundleKey& key) {
  std::string id;
  id.reserve(tenant.size() + key.Scope.size() + key.Agent.size() + key.Project.size() +
             key.Name.size() + 4);
  // NUL cannot occur in a valid key, so the joined text names one unit.
  for (const std::string* part : {&tenant, &key.Scope, &key.Agent, &key.Project, &key.Name}) {
    id.append(*part).push_back('\0');
  }
  // locksMu_ is held only for the lookup and is released before the caller locks the returned
  // mutex. The shared_ptr keeps that mutex alive for the caller.
  std::lock_guard g(locksMu_);
  auto& lock = unitLocks_[id];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

std::optional<api::Bundle> BundleStore::head(const std::string& tenant,
                                             const BundleKey& key) const {
  std::shared_lock g(mu_);
  auto t = heads_.find(tenant);
  if (t == heads_.end()) return std::nullopt;
  auto h = t->second.find(key);
  if (h == t->second.end()) return std::nullopt;
  // The bundle is copied out, so the caller can use it after the shared lock is released.
  return h->second.bundle;
}

BundleStore::Head BundleStore::makeHead(api::Bundle b) {
  // Encoding happens once per stored head, so listings only copy this text.
  std::string json = api::encodeCompactBundle(b);
  return Head{std::move(b), std::move(json)};
}

std::vector<const BundleStore::Heads::value_type*> BundleStore::matching(
    const std::string& tenant, const BundleFilter& f) const {
  // The pointers point into heads_ and stay valid only while the caller holds mu_.
  std::vector<const Heads::value_type*> out;
  auto t = heads_.find(tenant);
  if (t == heads_.end()) return out;
  for (const auto& entry : t->second) {
    if (f.matches(entry.first)) out.push_back(&entry);
  }
  // Sorting by the key's operator< gives scope, agent, project, then name, because the map itself
  // has no order.
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

Result<std::vector<api::SkillMeta>> BundleStore::parseSkills(
    const std::string& tenant, const std::vector<api::BundleFile>& files) const {
  std::vector<api::SkillMeta> skills;
  for (const auto& f : files) {
    if (!isSkillFile(f.Path)) continue;
    auto blob = blobs_.OpenBlob(tenant, f.SHA256);
    // OpenBlob fails for a malformed digest too, and that case is also reported as MissingBlob
    // here.
    if (!blob) return fail(ErrorKind::MissingBlob, "{}: {}", kErrMissingBlobText, f.SHA256);
    Frontmatter fm = ParseFrontmatter(readWindow(*blob, kFrontmatterWindow));
    skills.push_back({f.Path, std::move(fm.Name), std::move(fm.Description)});
  }
  std::sort(skills.begin(), skills.end(),
            [](const api::SkillMeta& a, const api::SkillMeta& b) { return a.Path < b.Path; });
  return skills;
}

Result<api::Bundle> BundleStore::PutBundle(const std::string& tenant, const BundleKey& key,
                                           api::Bundle b, bool force) {
  if (!validTenant(tenant)) return invalidTenant(tenant);
  if (auto valid = ValidKey(key); !valid) return fail(valid.error());
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> digests;
  digests.reserve(b.Files.size());
  for (const auto& f : b.Files) {
    if (!ValidBundlePath(f.Path))
      return fail(ErrorKind::Invalid, "invalid file path {}", quote(f.Path));
    if (!seen.insert(f.Path).second) {
      return fail(ErrorKind::Invalid, "duplicate file path {}", quote(f.Path));
    }
    if (!validSHA(f.SHA256)) {
      return fail(ErrorKind::Invalid, "invalid sha256 {} for {}", quote(f.SHA256), f.Path);
    }
    digests.push_back(f.SHA256);
  }
  // A malformed tenant or digest fails the call itself; otherwise the result lists each missing
  // digest, duplicates included.
  auto missing = blobs_.HasBlobs(tenant, digests);
  if (!missing) return fail(missing.error());
  if (!missing->empty()) {
    return fail(ErrorKind::MissingBlob, "{}: {}", kErrMissingBlobText, join(*missing, ", "));
  }
  auto skills = parseSkills(tenant, b.Files);
  if (!skills) return fail(skills.error());

  // The unit lock is taken only after the blob reads, so slow validation never blocks other
  // writers of this unit.
  auto lock = unitLock(tenant, key);
  std::lock_guard unit(*lock);
  // The head is read under the unit lock, which PutBundle and DeleteBundle both take, so no other
  // writer can change it before the new version is published.
  auto current = head(tenant, key);
  const int64_t headVersion = current ? current->Version : 0;
  // With head 4 and parent 3, a push without force fails with "(head=4, parent=3)"; with force it
  // becomes version 5 anyway.
  if (!force && b.Parent != headVersion) {
    return fail(ErrorKind::Stale, "{} (head={}, parent={})", kErrStaleParentText, headVersion,
                b.Parent);
  }

  b.Scope = key.Scope;
  b.Agent = key.Agent;
  b.Project = key.Project;
  b.Name = key.Name;
  // A unit with no head starts at version 1.
  b.Version = headVersion + 1;
  b.Created = now();
  b.Skills = std::move(*skills);
  std::sort(b.Files.begin(), b.Files.end(),
            [](const api::BundleFile& x, const api::BundleFile& y) { return x.Path < y.Path; });

  const std::string dir = bundleDir(tenant, key);
  if (auto made = fs::makeDirs(dir, 0700, fs::DirSync::Parents); !made) return fail(made.error());
  // The version is on disk under its final name before HEAD moves to it, so HEAD never
  // names a version that a crash could lose.
  const std::string vfile = versionFile(dir, b.Version);
  const std::string vtmp = vfile + ".tmp";
  // The temporary file is flushed before the rename, so v<N>.json never appears with partial
  // contents.
  if (auto w = writeSynced(vtmp, api::encodeIndented(api::toJson(b)), 0600); !w) {
    ::unlink(vtmp.c_str());
    return fail(w.error());
  }
  if (auto r = renameFile(vtmp, vfile); !r) {
    ::unlink(vtmp.c_str());
    return fail(r.error());
  }
  const std::string headFile = dir + "/HEAD";
  const std::string headTmp = headFile + ".tmp";
  Status st = writeSynced(headTmp, fmt::format("{}\n", b.Version), 0600);
  // Flushing the directory here makes the rename of the version file durable before HEAD can name
  // it.
  if (st) st = fs::fsyncDir(dir);
  if (st) st = renameFile(headTmp, headFile);
  if (!st) {
    ::unlink(headTmp.c_str());
    return fail(st.error());
  }
  // HEAD names the new version now; memory follows it even if the last flush fails.
  Status durable = fs::fsyncDir(dir);
  Head h = makeHead(b);
  {
    std::unique_lock g(mu_);
    heads_[tenant][key] = std::move(h);
  }
  // When this fails, the caller gets an error although the new head is already in memory and named
  // by HEAD.
  if (!durable) return fail(durable.error());
  return b;
}

std::optional<api::Bundle> BundleStore::GetBundle(const std::string& tenant, const BundleKey& key,
                                                  int64_t version) const {
  if (!validTenant(tenant) || !ValidKey(key)) return std::nullopt;
  auto h = head(tenant, key);
  if (!h) return std::nullopt;
  // Version 0 or the head's own number is served from memory. With head 5, version 3 is read from
  // v3.json, while 6 or -1 gives nothing.
  if (version == 0 || version == h->Version) return h;
  if (version < 0 || version > h->Version) return std::nullopt;
  // Versions below the head are never rewritten, so they are read without any lock.
  return readVersion(bundleDir(tenant, key), version);
}

std::vector<api::Bundle> BundleStore::ListBundles(const std::string& tenant,
                                                  const BundleFilter& f) const {
  std::vector<api::Bundle> out;
  if (!validTenant(tenant)) return out;
  std::shared_lock g(mu_);
  for (const auto* entry : matching(tenant, f)) out.push_back(entry->second.bundle);
  return out;
}

std::string BundleStore::ListBundlesReply(const std::string& tenant, const BundleFilter& f) const {
  std::string out = "[";
  if (validTenant(tenant)) {
    std::shared_lock g(mu_);
    auto heads = matching(tenant, f);
    // One slot covers "[", two cover "]\n", and the n heads need n-1 commas, so 2+n is exact:
    // heads of 10 and 12 bytes give 26.
    size_t size = 2 + heads.size();
    for (const auto* entry : heads) size += entry->second.json.size();
    out.reserve(size);
    for (const auto* entry : heads) {
      // A size above 1 means an element already follows the "[".
      if (out.size() > 1) out.push_back(',');
      out.append(entry->second.json);
    }
  }
  // An invalid tenant or no match still yields the valid body "[]\n".
  out.append("]\n");
  return out;
}

std::vector<api::Bundle> BundleStore::BundleHistory(const std::string& tenant,
                                                    const BundleKey& key) const {
  std::vector<api::Bundle> out;
  if (!validTenant(tenant) || !ValidKey(key)) return out;
  auto h = head(tenant, key);
  if (!h) return out;
  const std::string dir = bundleDir(tenant, key);
  const int64_t top = h->Version;
  out.push_back(std::move(*h));
  // Lower versions are read one by one, and an unreadable version is skipped silently. With head
  // 3, the list is v3 from memory, then v2 and v1 from disk.
  for (int64_t n = top - 1; n >= 1; --n) {
    if (auto v = readVersion(dir, n)) out.push_back(std::move(*v));
  }
  return out;
}

Status BundleStore::DeleteBundle(const std::string& tenant, const BundleKey& key) {
  if (!validTenant(tenant)) return invalidTenant(tenant);
  if (auto valid = ValidKey(key); !valid) return valid;
  auto lock = unitLock(tenant, key);
  std::lock_guard unit(*lock);
  if (!head(tenant, key)) return fail(ErrorKind::NotFound, "no such bundle");
  const std::string dir = bundleDir(tenant, key);
  // The listing comes before any removal, so a failure to list leaves the unit intact.
  auto entries = fs::listDir(dir);
  if (!entries) return fail(entries.error());

  // HEAD goes first: from then on the unit has no head, on disk as in memory, and any
  // version file that a crash leaves behind is removed at the next start.
  const std::string headFile = dir + "/HEAD";
  // A HEAD that is already gone counts as removed.
  if (::unlink(headFile.c_str()) != 0 && errno != ENOENT) {
    return fail(sysError("remove", headFile, errno));
  }
  // HEAD is already unlinked, so reporting a failed flush could not undo the delete; at worst
  // a crash before the disk settles brings the unit back, as before the call.
  (void)fs::fsyncDir(dir);
  {
    std::unique_lock g(mu_);
    if (auto t = heads_.find(tenant); t != heads_.end()) t->second.erase(key);
  }
  for (const auto& e : *entries) {
    // Subdirectories are kept because they may hold units with longer names.
    if (e.type == fs::FileType::Directory) continue;
    const std::string& n = e.name;
    // This also catches any name beginning with "v" and ending in ".json", not just numbered
    // versions.
    bool versionFile = n.starts_with("v") && (n.ends_with(".json") || n.ends_with(".json.tmp"));
    if (n == "HEAD.tmp" || versionFile) ::unlink((dir + "/" + n).c_str());
  }
  // Directories that became empty go too, up to (not including) the tenant's area; a
  // directory that still holds anything, such as a longer unit name below it, stops this.
  const std::string area = bundlesDir(tenant);
  // The walk goes upward one directory at a time while d is longer than the area and within it.
  // For area A and unit A/user/ag/x, it tries x, ag and user, and stops at the first rmdir that
  // fails.
  for (std::string d = dir; d.size() > area.size() && paths::within(area, d); d = paths::dir(d)) {
    if (::rmdir(d.c_str()) != 0) break;
  }
  return {};
}

}  // namespace kavel::server
