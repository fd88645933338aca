// Start-up of the bundle store: reading the head of every unit of every tenant, and settling
// what an interrupted server left behind in the unit directories.
#include <unistd.h>

#include <charconv>

#include "platform/fs.h"
#include "server/store/bundle_store.h"
#include "server/store/disk_store.h"

namespace kavel::server {

namespace {

// The N of a file named v<N>.json; 0 for any other name.
int64_t versionOfName(std::string_view name) {
  if (!name.starts_with('v') || !name.ends_with(".json")) return 0;
  std::string_view digits = name.substr(1, name.size() - 6);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0')) {
    return 0;
  }
  return n;
}

}  // namespace

void BundleStore::loadTree(const std::string& tenant, const std::string& dir, bool isArea,
                           Heads& heads) {
  auto entries = fs::listDir(dir);
  if (!entries) return;  // unreadable parts of the tree are skipped

  bool hasHead = false;
  bool settled = false;
  std::vector<int64_t> versions;
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Regular) continue;
    const std::string& n = e.name;
    if (n == "HEAD") {
      hasHead = true;
    } else if (n == "HEAD.tmp" || (n.starts_with('v') && n.ends_with(".json.tmp"))) {
      // A write that never finished; nothing names it.
      settled |= ::unlink((dir + "/" + n).c_str()) == 0;
    } else if (int64_t v = versionOfName(n); v > 0) {
      versions.push_back(v);
    }
  }

  // Versions above the head were written by pushes that never moved HEAD, so they were never
  // acknowledged; without any HEAD (a first push or a deletion cut short) none was. A HEAD
  // that cannot be read is left alone with everything beside it.
  int64_t top = -1;
  if (hasHead) {
    if (auto h = readHead(dir)) {
      BundleKey key{h->Scope, h->Agent, h->Project, h->Name};
      if (ValidKey(key)) {
        top = h->Version;
        heads[key] = std::move(*h);
      }
    }
  } else {
    top = 0;
  }
  if (top >= 0) {
    for (int64_t v : versions) {
      if (v > top) settled |= ::unlink(fmt::format("{}/v{}.json", dir, v).c_str()) == 0;
    }
  }
  if (settled) (void)fs::fsyncDir(dir);

  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Directory) continue;
    if (isArea && e.name.starts_with("t_")) continue;  // another tenant's area
    loadTree(tenant, dir + "/" + e.name, false, heads);
  }
}

Status BundleStore::loadBundles() {
  if (auto made = fs::makeDirs(root_, 0700); !made) return made;
  auto entries = fs::listDir(root_);
  if (!entries) return fail(entries.error());
  std::unordered_map<std::string, Heads> loaded;
  loadTree("", root_, true, loaded[""]);
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Directory || !e.name.starts_with("t_")) continue;
    std::string tenant = e.name.substr(2);
    if (!validTenant(tenant)) continue;  // no request can name it
    loadTree(tenant, root_ + "/" + e.name, true, loaded[tenant]);
  }
  std::unique_lock g(mu_);
  heads_ = std::move(loaded);
  return {};
}

}  // namespace kavel::server
