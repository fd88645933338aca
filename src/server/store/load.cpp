// Start-up of the store: loading every tenant's session index from disk, and settling what
// an interrupted server left behind before that.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "api/json_codec.h"
#include "api/session_decode.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "server/store/disk_store.h"
#include "server/store/durable_file.h"
#include "server/store/small_files.h"

namespace kavel::server {

namespace {

// A leftover <id>.json.tmp means a crash fell inside Put's publishing: either before the
// archive's rename (the old record still matches the old archive) or between the archive's
// rename and the record's (the pending record matches the new archive). Hashing the archive
// tells which; the matching record is kept and the other dropped. A pending record is only
// removed when it is known not to match (cut short, or naming other bytes than the archive
// holds, or no archive at all): when it or the archive cannot be read, or the rename that
// completes it fails, start-up stops with the error, since going on would either lose the
// record of an acknowledged upload or keep one that describes another archive.
Status settlePendingRecord(const std::string& dir, const std::string& id) {
  const std::string base = dir + "/" + id;
  const std::string pending = base + ".json.tmp";
  auto text = fs::readFile(pending);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return {};
    return fail(text.error().wrap("settle pending record"));
  }
  bool matches = false;
  if (auto rec = api::decode<api::Session>(*text); rec && !rec->SHA256.empty()) {
    auto digest = sha256File(base + ".tar.gz");
    if (!digest && !digest.error().is(ErrorKind::NotFound)) {
      return fail(digest.error().wrap("settle pending record"));
    }
    matches = digest && *digest == rec->SHA256;
  }
  if (matches) {
    if (auto st = renameFile(pending, base + ".json"); !st) {
      return fail(st.error().wrap("settle pending record"));
    }
    return {};
  }
  ::unlink(pending.c_str());
  return {};
}

constexpr std::string_view kMetaSuffix = ".json";
constexpr std::string_view kPendingSuffix = ".json.tmp";
constexpr std::string_view kUploadPrefix = ".upload-";

}  // namespace

// An entry's place in the list order (ListOrder) in a form that sorts without reaching into
// the entry: the time, and the first bytes of the id as one big-endian number, which orders
// as the text does. Only keys that agree on both compare the whole ids.
struct DiskStore::OrderKey {
  int64_t updated;
  uint64_t idHead;
  const Entry* entry;

  static OrderKey of(const Entry* e) {
    const std::string& id = e->session.ID;
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < id.size() ? uint8_t(id[i]) : 0);
    return OrderKey{e->session.UpdatedAt.time_since_epoch().count(), head, e};
  }
  bool operator<(const OrderKey& o) const {
    if (updated != o.updated) return updated > o.updated;
    if (idHead != o.idHead) return idHead < o.idHead;
    return entry->session.ID < o.entry->session.ID;
  }
};

struct DiskStore::LoadedRecord {
  IDMap::node_type entry;  // id → the record; empty when the file was not usable
  KeyMap::node_type key;   // its key → id
  std::string problem;     // why the file was not usable, when it was not
};

// Reads and decodes the metadata files names[i] of dir into out[i]; what cannot be read or
// decoded is left empty, with the reason in its problem. Start-up time is dominated by many small
// reads and decodes, so the files are opened relative to one directory handle, read into a buffer
// each thread reuses, and shared out in small batches over the hardware threads (a batch at a time,
// so a thread that the machine holds back does not hold up the others). Each record is decoded
// straight into a map node, and its key node is made there too, which leaves the single-threaded
// merge only the linking of nodes. What listings need beyond the record is made after start.
void DiskStore::readRecords(const std::string& dir, const std::vector<std::string>& names,
                            std::vector<LoadedRecord>& out) {
  out.clear();
  out.resize(names.size());
  fs::File dirFile(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
  int dirFd = dirFile.fd();
  if (dirFd < 0) return;  // then no file of it can be read either
  constexpr size_t kBatch = 64;
  std::atomic<size_t> next{0};
  auto work = [&] {
    SmallFileReader reader;
    IDMap nodes;  // only a source of nodes: each one is extracted as soon as it is made
    KeyMap keyNodes;
    IDMap::node_type spare;
    for (;;) {
      const size_t from = next.fetch_add(kBatch, std::memory_order_relaxed);
      if (from >= names.size()) return;
      const size_t to = std::min(names.size(), from + kBatch);
      for (size_t i = from; i < to; ++i) {
        if (spare.empty()) spare = nodes.extract(nodes.try_emplace(std::string()).first);
        api::Session& s = spare.mapped().session;
        LoadedRecord& rec = out[i];
        bool ok = reader.read(dirFd, names[i].c_str(), [&](std::string_view text) {
          auto st = api::decodeSession(text, s);
          if (!st) rec.problem = st.error().message();
          return st.has_value();
        });
        if (!ok) {
          if (!reader.failure().empty()) rec.problem = reader.failure();
          continue;
        }
        if (s.ID.empty()) {
          rec.problem = "the record has no id";
          continue;
        }
        rec.problem.clear();
        rec.key = keyNodes.extract(keyNodes.try_emplace(s.Key, s.ID).first);
        spare.key() = s.ID;
        rec.entry = std::move(spare);
      }
    }
  };
  // More threads than cores: when the files are not in the page cache each thread waits on
  // the disk, and more reads in flight finish sooner; when they are, the extra threads cost
  // little.
  size_t threads = std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 8, 16);
  if (names.size() < 512) threads = 1;
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
}

Status DiskStore::loadScope(const std::string& tenant, const std::string& dir) {
  auto entries = fs::listDir(dir);
  if (!entries) {
    if (entries.error().is(ErrorKind::NotFound)) return {};
    return fail(entries.error());
  }
  return loadListed(tenant, dir, std::move(*entries));
}

Status DiskStore::loadListed(const std::string& tenant, const std::string& dir,
                             std::vector<fs::DirEntry> listed) {
  Result<std::vector<fs::DirEntry>> entries = std::move(listed);
  bool settled = false;
  for (const auto& e : *entries) {
    if (e.type == fs::FileType::Directory) continue;
    const std::string& n = e.name;
    if (n.starts_with(kUploadPrefix)) {
      ::unlink((dir + "/" + n).c_str());
      settled = true;
    } else if (n.ends_with(kPendingSuffix) && n.size() > kPendingSuffix.size()) {
      auto st = settlePendingRecord(dir, n.substr(0, n.size() - kPendingSuffix.size()));
      if (!st) return st;
      settled = true;
    }
  }
  if (settled) {
    // Leftovers a crash brings back are settled again at the next start.
    (void)fs::fsyncDir(dir);
    entries = fs::listDir(dir);
    if (!entries) return fail(entries.error());
  }

  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.type != fs::FileType::Directory && e.name.ends_with(kMetaSuffix)) {
      names.push_back(std::move(e.name));
    }
  }
  std::vector<LoadedRecord> records;
  readRecords(dir, names, records);

  Scope scope;
  scope.dir = dir;
  scope.byID.reserve(names.size());
  scope.byKey.reserve(names.size());
  scope.rows.reserve(names.size());
  // In name order, so that of two records with one key the later file owns the key.
  for (size_t i = 0; i < records.size(); ++i) {
    LoadedRecord& rec = records[i];
    if (rec.entry.empty()) {
      // The session it described is not listed; its archive stays on disk.
      if (!rec.problem.empty()) {
        log::printf("store: skipping session record {}/{}: {}", dir, names[i], rec.problem);
      }
      continue;
    }
    if (auto k = scope.byKey.insert(std::move(rec.key)); !k.inserted) {
      k.position->second = std::move(k.node.mapped());
    }
    scope.load(std::move(rec.entry));
  }
  // The list order in one go: sorted once and built from the sorted run, where each
  // insertion lands at the end in constant time.
  std::vector<OrderKey> keys;
  keys.reserve(scope.rows.size());
  for (const Row& row : scope.rows) keys.push_back(OrderKey::of(row.entry));
  std::sort(keys.begin(), keys.end());
  std::vector<const Entry*> sorted;
  sorted.reserve(keys.size());
  for (const OrderKey& k : keys) sorted.push_back(k.entry);
  scope.order.insert(sorted.begin(), sorted.end());
  scope.prepared.value = scope.rows.empty();

  std::unique_lock lock(mu_);
  scopes_[tenant] = std::move(scope);
  return {};
}

Result<std::unique_ptr<DiskStore>> OpenStore(const std::string& dataDir) {
  auto store = std::make_unique<DiskStore>(dataDir);
  const std::string root = store->tenantDir("");
  if (auto st = fs::makeDirs(root, 0700); !st) return fail(st.error());
  // The bundle area of the default tenant exists from the first start on, like sessions/.
  if (auto st = store->loadBundles(); !st) return fail(st.error().wrap("load bundles"));
  // The default tenant's records and the other tenants' directories share one directory,
  // listed once: with many sessions the listing is a good part of the start.
  auto entries = fs::listDir(root);
  if (!entries) return fail(entries.error());
  std::vector<std::string> tenants;
  for (const auto& e : *entries) {
    if (e.type == fs::FileType::Directory && e.name.starts_with("t_")) {
      tenants.push_back(e.name.substr(2));
    }
  }
  if (auto st = store->loadListed("", root, std::move(*entries)); !st) return fail(st.error());
  for (const auto& t : tenants) {
    if (auto st = store->loadScope(t, root + "/t_" + t); !st) return fail(st.error());
  }
  return store;
}

}  // namespace kavel::server
