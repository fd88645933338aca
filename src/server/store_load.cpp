// Start-up of the store: loading every tenant's session index from disk, and settling what
// an interrupted server left behind before that.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "api/json_codec.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "server/durable_file.h"
#include "server/store.h"

namespace kavel::server {

namespace {

// A leftover <id>.json.tmp means a crash fell inside Put's publishing: either before the
// archive's rename (the old record still matches the old archive) or between the archive's
// rename and the record's (the pending record matches the new archive). Hashing the archive
// tells which; the matching record is kept and the other dropped.
void settlePendingRecord(const std::string& dir, const std::string& id) {
  const std::string base = dir + "/" + id;
  const std::string pending = base + ".json.tmp";
  auto text = fs::readFile(pending);
  std::optional<api::Session> rec;
  if (text) {
    if (auto s = api::decode<api::Session>(*text)) rec = std::move(*s);
  }
  if (rec && !rec->SHA256.empty()) {
    auto digest = sha256File(base + ".tar.gz");
    if (digest && *digest == rec->SHA256 && renameFile(pending, base + ".json")) return;
  }
  ::unlink(pending.c_str());
}

constexpr std::string_view kMetaSuffix = ".json";
constexpr std::string_view kPendingSuffix = ".json.tmp";
constexpr std::string_view kUploadPrefix = ".upload-";

// Reads and decodes the metadata files names[i] of dir into out[i]; what cannot be read or
// decoded stays empty. Spread over a few threads: start-up time is dominated by many small
// reads and parses.
void readRecords(const std::string& dir, const std::vector<std::string>& names,
                 std::vector<std::optional<api::Session>>& out) {
  out.assign(names.size(), std::nullopt);
  auto work = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto text = fs::readFile(dir + "/" + names[i]);
      if (!text) continue;
      auto s = api::decode<api::Session>(*text);
      if (s && !s->ID.empty()) out[i] = std::move(*s);
    }
  };
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  if (names.size() < 512) threads = 1;
  if (threads == 1) return work(0, names.size());
  std::vector<std::jthread> pool;
  size_t per = (names.size() + threads - 1) / threads;
  for (size_t t = 0; t < threads; ++t) {
    size_t from = t * per, to = std::min(names.size(), from + per);
    if (from < to) pool.emplace_back(work, from, to);
  }
}

}  // namespace

Status DiskStore::loadScope(const std::string& tenant, const std::string& dir) {
  auto entries = fs::listDir(dir);
  if (!entries) {
    if (entries.error().is(ErrorKind::NotFound)) return {};
    return fail(entries.error());
  }

  bool settled = false;
  for (const auto& e : *entries) {
    if (e.type == fs::FileType::Directory) continue;
    const std::string& n = e.name;
    if (n.starts_with(kUploadPrefix)) {
      ::unlink((dir + "/" + n).c_str());
      settled = true;
    } else if (n.ends_with(kPendingSuffix) && n.size() > kPendingSuffix.size()) {
      settlePendingRecord(dir, n.substr(0, n.size() - kPendingSuffix.size()));
      settled = true;
    }
  }
  if (settled) {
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
  std::vector<std::optional<api::Session>> records;
  readRecords(dir, names, records);

  Scope scope;
  scope.dir = dir;
  scope.byID.reserve(names.size());
  scope.byKey.reserve(names.size());
  scope.rows.reserve(names.size());
  // In name order, so that of two records with one key the later file owns the key.
  for (auto& rec : records) {
    if (!rec) continue;
    scope.byKey[rec->Key] = rec->ID;
    scope.upsert(std::move(*rec));
  }

  std::unique_lock lock(mu_);
  scopes_[tenant] = std::move(scope);
  return {};
}

Result<std::unique_ptr<DiskStore>> OpenStore(const std::string& dataDir) {
  auto store = std::make_unique<DiskStore>(dataDir);
  const std::string root = store->tenantDir("");
  if (auto st = fs::makeDirs(root, 0700); !st) return fail(st.error());
  auto entries = fs::listDir(root);
  if (!entries) return fail(entries.error());
  if (auto st = store->loadScope("", root); !st) return fail(st.error());
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Directory || !e.name.starts_with("t_")) continue;
    if (auto st = store->loadScope(e.name.substr(2), root + "/" + e.name); !st) {
      return fail(st.error());
    }
  }
  return store;
}

}  // namespace kavel::server
