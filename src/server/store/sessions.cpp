#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "api/json_codec.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "server/store/disk_store.h"
#include "server/store/durable_file.h"

namespace kavel::server {

bool validTenant(std::string_view tenant) {
  return std::all_of(tenant.begin(), tenant.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::unexpected<Error> invalidTenant(std::string_view tenant) {
  return fail(ErrorKind::Invalid, "invalid tenant {}", quote(tenant));
}

Result<std::string> newID() {
  auto bytes = randomBytes(8);
  if (!bytes) return fail(bytes.error());
  return hexEncode(*bytes);
}

std::string searchText(const api::Session& s) {
  std::string text;
  text.reserve(s.Title.size() + s.Project.size() + s.SessionID.size() + 2);
  text.append(s.Title).append(" ").append(s.Project).append(" ").append(s.SessionID);
  return foldCase(text);
}

bool DiskStore::ListOrder::operator()(const Entry* a, const Entry* b) const {
  if (a->session.UpdatedAt != b->session.UpdatedAt) {
    return a->session.UpdatedAt > b->session.UpdatedAt;
  }
  return a->session.ID < b->session.ID;
}

void DiskStore::Scope::touch(Entry& e) {
  wholeList.reset();
  if (e.position != 0) changed.erase(e.position);
  e.position = ++position;
  changed.emplace_hint(changed.end(), e.position, &e);  // the newest change is last
}

void DiskStore::Scope::upsert(api::Session s, EncodedSession encoded) {
  std::string haystack = searchText(s);
  auto [it, inserted] = byID.try_emplace(s.ID);
  Entry& e = it->second;
  if (!inserted) order.erase(&e);  // found by its old place in the order
  e.session = std::move(s);
  e.encoded = std::move(encoded);
  if (inserted) {
    e.row = rows.size();
    rows.push_back(Row{std::move(haystack), &e});
  } else {
    rows[e.row].haystack = std::move(haystack);
  }
  order.insert(&e);
  touch(e);
}

void DiskStore::Scope::load(IDMap::node_type node) {
  auto r = byID.insert(std::move(node));
  Entry& e = r.position->second;
  if (r.inserted) {
    e.row = rows.size();
    rows.push_back(Row{std::string(), &e});
  } else {
    e.session = std::move(r.node.mapped().session);
    e.encoded.reset();
    rows[e.row].haystack.clear();
  }
  touch(e);
}

bool DiskStore::prepare(const Scope& scope, size_t limit) {
  auto make = [](const Row& row) {
    row.entry->encoded = encodeSession(row.entry->session);
    row.haystack = searchText(row.entry->session);
  };
  const std::vector<Row>& rows = scope.rows;
  for (; scope.prepareFrom < rows.size() && limit > 0; ++scope.prepareFrom) {
    const Row& row = rows[scope.prepareFrom];
    if (row.entry->encoded) continue;
    make(row);
    --limit;
  }
  if (scope.prepareFrom < rows.size()) return false;
  // A deletion moves the last row into the place of the deleted one, which may lie before
  // prepareFrom: one more look over every row.
  for (const Row& row : rows) {
    if (!row.entry->encoded) make(row);
  }
  return true;
}

void DiskStore::prepared(const Scope& scope) const {
  if (scope.prepared.value.load(std::memory_order_acquire)) return;
  std::lock_guard lock(cacheMu_);
  if (scope.prepared.value.load(std::memory_order_relaxed)) return;
  prepare(scope, SIZE_MAX);
  scope.prepared.value.store(true, std::memory_order_release);
}

void DiskStore::PrepareListings() {
  if (preparer_.joinable()) return;
  preparer_ = std::jthread([this](std::stop_token stop) { prepareAll(std::move(stop)); });
}

void DiskStore::prepareAll(std::stop_token stop) {
  // Requests come first: this thread only does early what the first listing would do.
  (void)::setpriority(PRIO_PROCESS, ::gettid(), 10);
  // A block holds the shared index lock for a millisecond or two, so an upload waiting to
  // publish is not held up for long.
  constexpr size_t kBlock = 1024;
  std::vector<std::string> tenants;
  {
    std::shared_lock lock(mu_);
    for (const auto& [tenant, scope] : scopes_) tenants.push_back(tenant);
  }
  for (const std::string& tenant : tenants) {
    while (!stop.stop_requested()) {
      std::shared_lock lock(mu_);
      const Scope* scope = findScope(tenant);
      if (!scope) break;
      std::lock_guard cache(cacheMu_);
      if (scope->prepared.value.load(std::memory_order_relaxed)) break;
      if (prepare(*scope, kBlock)) {
        scope->prepared.value.store(true, std::memory_order_release);
        break;
      }
    }
  }
}

void DiskStore::Scope::erase(IDMap::iterator it) {
  wholeList.reset();
  order.erase(&it->second);
  changed.erase(it->second.position);
  const Time t = now();
  tombstones.push_back(Tombstone{++position, it->first, t});
  while (!tombstones.empty() &&
         (tombstones.size() > kMaxTombstones || t - tombstones.front().at > kTombstoneAge)) {
    forgotten = tombstones.front().position;
    tombstones.pop_front();
  }
  size_t row = it->second.row;
  if (row + 1 != rows.size()) {
    rows[row] = std::move(rows.back());
    byID.at(rows[row].entry->session.ID).row = row;
  }
  rows.pop_back();
  byID.erase(it);
}

namespace {

// The epoch of a store: random, so that two server processes (even started in the same
// instant) never share one. Without a random source the time still tells processes apart.
std::string freshEpoch() {
  if (auto bytes = randomBytes(8)) return hexEncode(*bytes);
  return fmt::format("{:016x}", uint64_t(now().time_since_epoch().count()));
}

bool matchesFields(const api::Session& s, const ListFilter& filter) {
  return (filter.Agent.empty() || filter.Agent == s.Agent) &&
         (filter.Project.empty() || filter.Project == s.Project) &&
         (filter.Host.empty() || filter.Host == s.Host);
}

}  // namespace

DiskStore::DiskStore(std::string dataDir)
    : epoch_(freshEpoch()),
      root_(dataDir + "/sessions"),
      dataDir_(std::move(dataDir)),
      blobs_(dataDir_),
      bundles_(dataDir_, blobs_) {}

Status DiskStore::loadBundles() {
  blobs_.removeLeftovers();
  return bundles_.loadBundles();
}

std::string DiskStore::tenantDir(const std::string& tenant) const {
  if (tenant.empty()) return root_;
  return root_ + "/t_" + tenant;
}

std::vector<std::string> DiskStore::Tenants() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [tenant, scope] : scopes_) out.push_back(tenant);
  return out;
}

DiskStore::Scope& DiskStore::scopeLocked(const std::string& tenant) {
  auto it = scopes_.find(tenant);
  if (it == scopes_.end()) {
    it = scopes_.emplace(tenant, Scope{}).first;
    it->second.dir = tenantDir(tenant);
  }
  return it->second;
}

const DiskStore::Scope* DiskStore::findScope(const std::string& tenant) const {
  auto it = scopes_.find(tenant);
  return it == scopes_.end() ? nullptr : &it->second;
}

Result<StagedFile> DiskStore::BeginUpload(const std::string& tenant) {
  if (!validTenant(tenant)) return invalidTenant(tenant);
  std::string dir = tenantDir(tenant);
  if (auto st = fs::makeDirs(dir, 0700); !st) return fail(st.error());
  return StagedFile::Create(dir, ".upload-");
}

DiskStore::KeyLock::KeyLock(DiskStore& store, std::string name)
    : store_(store), name_(std::move(name)) {
  {
    std::lock_guard lock(store_.keysMu_);
    KeyLatch& latch = store_.latches_[name_];
    ++latch.users;
    mu_ = &latch.mu;  // nodes of an unordered_map stay put
  }
  mu_->lock();
}

DiskStore::KeyLock::~KeyLock() {
  mu_->unlock();
  std::lock_guard lock(store_.keysMu_);
  auto it = store_.latches_.find(name_);
  if (--it->second.users == 0) store_.latches_.erase(it);
}

Result<std::string> DiskStore::reserveID(const std::string& tenant) {
  while (true) {
    auto id = newID();
    if (!id) return fail(id.error());
    bool taken;
    {
      std::shared_lock lock(mu_);
      const Scope* scope = findScope(tenant);
      taken = scope && scope->byID.contains(*id);
    }
    std::lock_guard lock(keysMu_);
    if (!taken && reserved_.insert(tenant + std::string(1, '\0') + *id).second) return *id;
  }
}

void DiskStore::releaseID(const std::string& tenant, const std::string& id) {
  std::lock_guard lock(keysMu_);
  reserved_.erase(tenant + std::string(1, '\0') + id);
}

Result<api::PushResult> DiskStore::Put(const std::string& tenant, api::Session meta,
                                       StagedFile upload) {
  if (!validTenant(tenant)) return invalidTenant(tenant);
  const std::string dir = tenantDir(tenant);
  if (upload.dir() != dir) {
    return fail(ErrorKind::Invalid, "upload was not staged for tenant {}", quote(tenant));
  }
  if (auto st = upload.finish(); !st) return fail(st.error());

  // Uploads of one key are applied one after the other, the second seeing the first; the
  // index lock is taken only to look and, at the end, to publish, so that listings and
  // downloads never wait for this upload's disk flushes.
  KeyLock keyLock(*this, tenant + std::string(1, '\0') + meta.Key);
  const Time t = now();
  std::string status;
  std::optional<api::Session> existing;
  {
    std::shared_lock lock(mu_);
    if (const Scope* scope = findScope(tenant)) {
      if (auto k = scope->byKey.find(meta.Key); k != scope->byKey.end()) {
        existing = scope->byID.at(k->second).session;
      }
    }
  }
  if (existing) {
    if (existing->SHA256 == upload.digest()) {
      return api::PushResult{std::move(*existing), api::kStatusUnchanged};
    }
    meta.ID = existing->ID;
    meta.CreatedAt = existing->CreatedAt;
    status = api::kStatusUpdated;
  } else {
    auto id = reserveID(tenant);
    if (!id) return fail(id.error());
    meta.ID = std::move(*id);
    meta.CreatedAt = t;
    status = api::kStatusCreated;
  }
  // A new id stays reserved until it is published or given up.
  auto release = [&] {
    if (!existing) releaseID(tenant, meta.ID);
  };
  meta.SHA256 = upload.digest();
  meta.Size = int64_t(upload.size());
  meta.UpdatedAt = t;
  EncodedSession encoded = encodeSession(meta);

  // The record goes to disk first under its temporary name, so that a crash after the
  // archive's rename can be settled at start by hashing the archive (see loadScope).
  const std::string base = dir + "/" + meta.ID;
  const std::string metaTmp = base + ".json.tmp";
  if (auto st = writeSynced(metaTmp, api::encodeIndented(api::toJson(meta)), 0600); !st) {
    ::unlink(metaTmp.c_str());
    release();
    return fail(st.error());
  }
  if (auto st = upload.commitTo(base + ".tar.gz"); !st) {
    ::unlink(metaTmp.c_str());
    release();
    return fail(st.error());
  }
  // From here the new archive is in place, so the index follows it even if the rest fails:
  // a record in memory never describes bytes that are no longer there. A failed rename
  // leaves the .tmp for recovery at the next start.
  Status published = renameFile(metaTmp, base + ".json");
  if (published) published = fs::fsyncDir(dir);

  {
    std::unique_lock lock(mu_);
    Scope& scope = scopeLocked(tenant);
    scope.byKey[meta.Key] = meta.ID;
    scope.upsert(meta, std::move(encoded));
  }
  release();
  if (!published) return fail(published.error());
  return api::PushResult{std::move(meta), std::move(status)};
}

std::optional<api::Session> DiskStore::Get(const std::string& tenant, const std::string& id) {
  std::shared_lock lock(mu_);
  const Scope* scope = findScope(tenant);
  if (!scope) return std::nullopt;
  auto it = scope->byID.find(id);
  if (it == scope->byID.end()) return std::nullopt;
  return it->second.session;
}

Result<OpenedArchive> DiskStore::OpenArchive(const std::string& tenant, const std::string& id) {
  auto s = Get(tenant, id);
  if (!s) return fail(ErrorKind::NotFound, "no such session");
  // Opened without the lock: an update renames a new file over this name, so an open file
  // keeps reading the archive it opened.
  auto f = fs::File::openRead(tenantDir(tenant) + "/" + s->ID + ".tar.gz");
  if (!f) return fail(f.error());
  return OpenedArchive{std::move(*f), std::move(*s)};
}

std::vector<const DiskStore::Entry*> DiskStore::matching(const Scope& scope,
                                                         const ListFilter& filter) {
  std::vector<const Entry*> kept;
  if (filter.Query.empty()) {
    for (const Entry* e : scope.order) {
      if (matchesFields(e->session, filter)) kept.push_back(e);
    }
    return kept;
  }
  // A query keeps few sessions: the search texts are scanned in memory order and only the
  // matches sorted.
  const std::string query = foldCase(filter.Query);
  for (const Row& row : scope.rows) {
    if (row.haystack.find(query) == std::string::npos) continue;
    if (matchesFields(row.entry->session, filter)) kept.push_back(row.entry);
  }
  std::sort(kept.begin(), kept.end(), ListOrder());
  return kept;
}

EncodedSessions DiskStore::listed(const Scope& scope, const ListFilter& filter) const {
  prepared(scope);
  if (filter.empty()) {
    std::lock_guard lock(cacheMu_);
    if (!scope.wholeList) {
      auto all = std::make_shared<SharedTextList>();
      all->reserve(scope.order.size());
      for (const Entry* e : scope.order) all->push_back(e->encoded);
      scope.wholeList = std::move(all);
    }
    return scope.wholeList;
  }
  auto out = std::make_shared<SharedTextList>();
  for (const Entry* e : matching(scope, filter)) out->push_back(e->encoded);
  return out;
}

std::vector<api::Session> DiskStore::List(const std::string& tenant, const ListFilter& filter) {
  std::shared_lock lock(mu_);
  const Scope* scope = findScope(tenant);
  if (!scope) return {};
  if (!filter.Query.empty()) prepared(*scope);
  std::vector<api::Session> out;
  for (const Entry* e : matching(*scope, filter)) out.push_back(e->session);
  return out;
}

ListedSessions DiskStore::ListAt(const std::string& tenant, const ListFilter& filter) {
  std::shared_lock lock(mu_);
  const Scope* scope = findScope(tenant);
  if (!scope) return ListedSessions{std::make_shared<SharedTextList>(), 0};
  return ListedSessions{listed(*scope, filter), scope->position};
}

ListChanges DiskStore::ChangesSince(const std::string& tenant, const ListFilter& filter,
                                    uint64_t position) {
  ListChanges out;
  std::shared_lock lock(mu_);
  const Scope* scope = findScope(tenant);
  if (!scope) {
    // Nothing was ever stored for the tenant: position 0 is the only one it has given.
    out.full = position != 0;
    out.sessions = std::make_shared<SharedTextList>();
    return out;
  }
  out.position = scope->position;
  prepared(*scope);
  if (position > scope->position || position < scope->forgotten) {
    out.full = true;
    out.sessions = listed(*scope, filter);
    return out;
  }
  const std::string query = foldCase(filter.Query);
  std::vector<const Entry*> kept;
  for (auto it = scope->changed.upper_bound(position); it != scope->changed.end(); ++it) {
    const Entry& e = *it->second;
    bool match = (query.empty() || scope->rows[e.row].haystack.find(query) != std::string::npos) &&
                 matchesFields(e.session, filter);
    if (match) {
      kept.push_back(&e);
    } else {
      out.deleted.push_back(e.session.ID);
    }
  }
  std::sort(kept.begin(), kept.end(), ListOrder());
  auto records = std::make_shared<SharedTextList>();
  records->reserve(kept.size());
  for (const Entry* e : kept) records->push_back(e->encoded);
  out.sessions = std::move(records);
  auto t = std::partition_point(scope->tombstones.begin(), scope->tombstones.end(),
                                [&](const Tombstone& d) { return d.position <= position; });
  for (; t != scope->tombstones.end(); ++t) out.deleted.push_back(t->id);
  return out;
}

Result<std::string> DiskStore::ResolveID(const std::string& tenant, const std::string& text) {
  std::shared_lock lock(mu_);
  const Scope* scope = findScope(tenant);
  if (!scope) return fail(ErrorKind::NotFound, "no such session");
  if (scope->byID.contains(text)) return text;
  const std::string* found = nullptr;
  for (const auto& [id, e] : scope->byID) {
    if (!id.starts_with(text)) continue;
    if (found) return fail(ErrorKind::Ambiguous, "ambiguous id prefix {}", quote(text));
    found = &id;
  }
  if (!found) return fail(ErrorKind::NotFound, "no such session");
  return *found;
}

Status DiskStore::Delete(const std::string& tenant, const std::string& id) {
  // The key of the session first, to take its writers' lock; then a second look, since an
  // upload or another delete of that key may have come first.
  std::string key;
  {
    std::shared_lock lock(mu_);
    const Scope* scope = findScope(tenant);
    if (!scope) return fail(ErrorKind::NotFound, "no such session");
    auto it = scope->byID.find(id);
    if (it == scope->byID.end()) return fail(ErrorKind::NotFound, "no such session");
    key = it->second.session.Key;
  }
  KeyLock keyLock(*this, tenant + std::string(1, '\0') + key);
  std::string dir;
  {
    std::shared_lock lock(mu_);
    const Scope* scope = findScope(tenant);
    if (!scope || !scope->byID.contains(id)) return fail(ErrorKind::NotFound, "no such session");
    dir = scope->dir;
  }
  const std::string base = dir + "/" + id;
  const std::string metaPath = base + ".json";
  if (::unlink(metaPath.c_str()) != 0 && errno != ENOENT) {
    return fail(sysError("remove", metaPath, errno));
  }
  // The record is gone, so the session is gone; an archive left behind is only unreferenced.
  ::unlink((base + ".tar.gz").c_str());
  // The record is already unlinked, so reporting a failed flush could not undo the delete; at
  // worst a crash before the disk settles brings the session back, as before the call.
  (void)fs::fsyncDir(dir);

  std::unique_lock lock(mu_);
  Scope& scope = scopeLocked(tenant);
  auto it = scope.byID.find(id);
  if (it == scope.byID.end()) return {};
  // A key may have passed to another session at load (two records with one key); then it
  // stays with that one.
  if (auto k = scope.byKey.find(it->second.session.Key);
      k != scope.byKey.end() && k->second == id) {
    scope.byKey.erase(k);
  }
  scope.erase(it);
  return {};
}

}  // namespace kavel::server
