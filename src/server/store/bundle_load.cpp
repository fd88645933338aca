// Start-up of the bundle store: reading the head of every unit of every tenant, and settling
// what an interrupted server left behind in the unit directories.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "api/bundle_decode.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/parallel.h"
#include "server/store/bundle_store.h"
#include "server/store/disk_store.h"
#include "server/store/small_files.h"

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

// Settles one directory of the bundle tree and reads the head of the unit it holds, if any.
// dirFd is the open directory, entries its entries; files are opened relative to it.
std::optional<api::Bundle> settleUnit(int dirFd, const std::vector<fs::DirEntry>& entries,
                                      SmallFileReader& reader) {
  bool hasHead = false;
  bool settled = false;
  std::vector<int64_t> versions;
  for (const auto& e : entries) {
    if (e.type != fs::FileType::Regular) continue;
    const std::string& n = e.name;
    if (n == "HEAD") {
      hasHead = true;
    } else if (n == "HEAD.tmp" || (n.starts_with('v') && n.ends_with(".json.tmp"))) {
      // A write that never finished; nothing names it.
      settled |= ::unlinkat(dirFd, n.c_str(), 0) == 0;
    } else if (int64_t v = versionOfName(n); v > 0) {
      versions.push_back(v);
    }
  }

  // Versions above the head were written by pushes that never moved HEAD, so they were never
  // acknowledged; without any HEAD (a first push or a deletion cut short) none was. A HEAD
  // that cannot be read is left alone with everything beside it.
  std::optional<api::Bundle> head;
  int64_t top = -1;
  if (hasHead) {
    int64_t n = 0;
    api::Bundle b;
    if (reader.read(dirFd, "HEAD", [&](std::string_view t) { return parseHead(t, n); }) &&
        reader.read(dirFd, fmt::format("v{}.json", n).c_str(),
                    [&](std::string_view t) { return api::decodeBundleRecord(t, b); }) &&
        ValidKey({b.Scope, b.Agent, b.Project, b.Name})) {
      top = b.Version;
      head = std::move(b);
    }
  } else {
    top = 0;
  }
  if (top >= 0) {
    for (int64_t v : versions) {
      if (v > top) settled |= ::unlinkat(dirFd, fmt::format("v{}.json", v).c_str(), 0) == 0;
    }
  }
  if (settled) (void)::fsync(dirFd);
  return head;
}

// A few sibling directories of the bundle tree, visited together by one thread.
struct Batch {
  std::string tenant;
  std::vector<std::string> dirs;  // full paths
  // Their open parent directory, or none: each dir is opened relative to it, which spares
  // the kernel a walk along the whole path for each of many sibling units.
  std::shared_ptr<const fs::File> parent;
  bool isArea = false;  // dirs are tenant areas, whose "t_" subdirectories are other tenants'
};

// What visiting a batch found: the heads of the units in its directories, and their
// subdirectories, batched by parent for the next level.
struct Visited {
  struct Found {
    std::string tenant;
    std::string dir;
    api::Bundle head;
  };
  std::vector<Found> heads;
  std::vector<Batch> next;
};

constexpr size_t kBatch = 32;

// Lists, settles and reads one directory of the batch; unreadable parts of the tree are
// skipped.
void visitDir(const Batch& batch, const std::string& path, SmallFileReader& reader, Visited& out) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  auto dir = std::make_shared<const fs::File>(
      batch.parent ? ::openat(batch.parent->fd(), path.c_str() + path.rfind('/') + 1, kFlags)
                   : ::open(path.c_str(), kFlags));
  if (!dir->isOpen()) return;
  auto list = fs::listDirFd(dir->fd(), path);
  if (!list) return;
  if (auto h = settleUnit(dir->fd(), *list, reader)) {
    out.heads.push_back({batch.tenant, path, std::move(*h)});
  }
  for (const auto& e : *list) {
    if (e.type != fs::FileType::Directory) continue;
    if (batch.isArea && e.name.starts_with("t_")) continue;  // another tenant's area
    auto& next = out.next;
    if (next.empty() || next.back().dirs.size() == kBatch || next.back().parent != dir) {
      next.push_back({batch.tenant, {}, dir, false});
      next.back().dirs.reserve(kBatch);
    }
    next.back().dirs.push_back(path + "/" + e.name);
  }
}

// The first level of the walk: the default tenant's area (the root itself) and every other
// tenant's "t_<tenant>" area under it.
std::vector<Batch> tenantAreas(const std::string& root, const std::vector<fs::DirEntry>& entries) {
  std::vector<Batch> areas;
  areas.push_back({"", {root}, nullptr, true});
  for (const auto& e : entries) {
    if (e.type != fs::FileType::Directory || !e.name.starts_with("t_")) continue;
    std::string tenant = e.name.substr(2);
    if (!validTenant(tenant)) continue;  // no request can name it
    areas.push_back({std::move(tenant), {root + "/" + e.name}, nullptr, true});
  }
  return areas;
}

// Walks the tree level by level, the batches of each level spread over the threads, and
// returns every head found, in no particular order.
std::vector<Visited::Found> walkUnits(std::vector<Batch> level) {
  // Directory listings and small reads wait on the disk more than they use a core, so more
  // threads than cores pay off when the tree is not in the page cache.
  constexpr size_t kThreads = 8;
  std::vector<Visited::Found> found;
  while (!level.empty()) {
    std::vector<Visited> visited(level.size());
    parallelFor(
        level.size(), kThreads,
        [&](size_t i) {
          SmallFileReader reader;
          for (const auto& path : level[i].dirs) visitDir(level[i], path, reader, visited[i]);
          level[i].parent.reset();  // closed as soon as its children have been opened
        },
        /*minPerThread=*/1);
    level.clear();
    for (auto& v : visited) {
      std::move(v.heads.begin(), v.heads.end(), std::back_inserter(found));
      std::move(v.next.begin(), v.next.end(), std::back_inserter(level));
    }
  }
  return found;
}

}  // namespace

// Walks the bundle area of every tenant. Start-up time is many small directory listings and
// file reads; when those are not in the page cache each waits on the disk, so sibling
// directories are handed out to several threads in small batches. The heads found are
// entered in path order afterwards, so that of two records naming one unit the later path
// wins whatever the threads' timing.
Status BundleStore::loadBundles() {
  if (auto made = fs::makeDirs(root_, 0700); !made) return made;
  auto entries = fs::listDir(root_);
  if (!entries) return fail(entries.error());
  std::vector<Visited::Found> found = walkUnits(tenantAreas(root_, *entries));

  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.tenant, a.dir) < std::tie(b.tenant, b.dir);
  });
  std::vector<Head> heads(found.size());
  parallelFor(found.size(), defaultParallelism(),
              [&](size_t i) { heads[i] = makeHead(std::move(found[i].head)); });
  std::unordered_map<std::string, Heads> loaded;
  loaded[""].reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const api::Bundle& b = heads[i].bundle;
    loaded[found[i].tenant].insert_or_assign(BundleKey{b.Scope, b.Agent, b.Project, b.Name},
                                             std::move(heads[i]));
  }
  std::unique_lock g(mu_);
  heads_ = std::move(loaded);
  return {};
}

}  // namespace kavel::server
