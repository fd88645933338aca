// The file form of IdentityCache: one JSON object whose member "dirs" maps each directory
// to what its identity was derived from (the stat of the repository's config file) and the
// identity itself.
#include <nlohmann/json.hpp>

#include "gitrepo/identity_cache.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::gitrepo {

namespace {

using Json = nlohmann::json;

// Written into the file; a file of another version is ignored as a whole.
constexpr int kFileVersion = 1;
// A cache of tens of thousands of directories is far below this; a larger file is not ours.
constexpr uint64_t kMaxFileBytes = 64 * 1024 * 1024;

template <class T>
bool take(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

void IdentityCache::load(const std::string& path) {
  auto text = fs::readFileLimited(path, kMaxFileBytes);
  if (!text) return;
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.value("version", 0) != kFileVersion) return;
  auto dirs = doc.find("dirs");
  if (dirs == doc.end() || !dirs->is_object()) return;

  std::lock_guard lock(mu_);
  for (const auto& [dir, e] : dirs->items()) {
    if (!e.is_object() || dir.empty()) continue;
    Entry entry;
    Stamp& st = entry.stamp;
    // An entry missing any part is skipped rather than half trusted.
    if (!take(e, "dir_exists", st.dirExists) || !take(e, "config", st.configFile) ||
        !take(e, "config_exists", st.configExists) ||
        !take(e, "config_mtime_ns", st.configMtimeNs) || !take(e, "config_size", st.configSize) ||
        !take(e, "project_id", entry.identity.ProjectID) || !take(e, "repo", entry.identity.Repo)) {
      continue;
    }
    // What this process learnt itself is newer than the file.
    entries_.try_emplace(dir, std::move(entry));
  }
}

Status IdentityCache::save(const std::string& path) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    bool dropped = std::erase_if(entries_, [](const auto& kv) { return !kv.second.used; }) > 0;
    if (!changed_ && !dropped) return {};
    Json dirs = Json::object();
    for (const auto& [dir, e] : entries_) {
      dirs[dir] = Json{{"dir_exists", e.stamp.dirExists},
                       {"config", e.stamp.configFile},
                       {"config_exists", e.stamp.configExists},
                       {"config_mtime_ns", e.stamp.configMtimeNs},
                       {"config_size", e.stamp.configSize},
                       {"project_id", e.identity.ProjectID},
                       {"repo", e.identity.Repo}};
    }
    Json doc = Json{{"version", kFileVersion}, {"dirs", std::move(dirs)}};
    // Directory names need not be UTF-8; such a name is written mangled, never matches
    // again, and costs one git run per process.
    text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    // The next save keeps what is looked up from now on.
    for (auto& [dir, e] : entries_) e.used = false;
    changed_ = false;
  }
  Status st = fs::makeDirs(paths::dir(path), 0700);
  if (st) st = fs::writeFileAtomic(path, text, 0600);
  if (!st) {
    std::lock_guard lock(mu_);
    changed_ = true;
  }
  return st;
}

}  // namespace kavel::gitrepo
