// Start-up of the bundle store: reading the head of every unit of every tenant, and settling
// what an interrupted server left behind in the unit directories.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/file.h"
#include "platform/fs.h"
#include "server/store/bundle_record_decode.h"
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
std::optional<api::Bundle> settleUnit(int dirFd, const std::string& dir,
                                      const std::vector<fs::DirEntry>& entries,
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
                    [&](std::string_view t) { return decodeBundleRecord(t, b); }) &&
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

}  // namespace

// Walks the bundle area of every tenant. Start-up time is many small directory listings and
// file reads; when those are not in the page cache each waits on the disk, so directories are
// handed out to several threads in small batches of siblings, each thread listing, settling
// and reading them and queueing their subdirectories. The heads found are entered in path
// order afterwards, so that of two records naming one unit the later path wins whatever the
// threads' timing.
Status BundleStore::loadBundles() {
  if (auto made = fs::makeDirs(root_, 0700); !made) return made;
  auto entries = fs::listDir(root_);
  if (!entries) return fail(entries.error());

  struct Job {
    std::string tenant;
    std::vector<std::string> dirs;  // full paths, siblings
    // Their open parent directory, or none: each dir is opened relative to it, which spares
    // the kernel a walk along the whole path for each of many sibling units.
    std::shared_ptr<const fs::File> parent;
    bool isArea;  // dirs are tenant areas, whose "t_" subdirectories are other tenants'
  };
  struct Found {
    std::string tenant;
    std::string dir;
    Head head;
  };
  constexpr size_t kBatch = 32;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> queue;
  size_t busy = 0;
  std::vector<Found> found;
  queue.push_back({"", {root_}, nullptr, true});
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Directory || !e.name.starts_with("t_")) continue;
    std::string tenant = e.name.substr(2);
    if (!validTenant(tenant)) continue;  // no request can name it
    queue.push_back({std::move(tenant), {root_ + "/" + e.name}, nullptr, true});
  }

  auto work = [&] {
    SmallFileReader reader;
    std::vector<Found> mine;
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) break;  // and nobody busy: no more work can appear
      Job job = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();

      std::vector<Job> next;
      // Lists, settles and reads one directory; unreadable parts of the tree are skipped.
      auto visit = [&](const std::string& path) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        auto dir = std::make_shared<const fs::File>(
            job.parent ? ::openat(job.parent->fd(), path.c_str() + path.rfind('/') + 1, kFlags)
                       : ::open(path.c_str(), kFlags));
        if (!dir->isOpen()) return;
        auto list = fs::listDirFd(dir->fd(), path);
        if (!list) return;
        if (auto h = settleUnit(dir->fd(), path, *list, reader)) {
          mine.push_back({job.tenant, path, makeHead(std::move(*h))});
        }
        for (const auto& e : *list) {
          if (e.type != fs::FileType::Directory) continue;
          if (job.isArea && e.name.starts_with("t_")) continue;  // another tenant's area
          if (next.empty() || next.back().dirs.size() == kBatch || next.back().parent != dir) {
            next.push_back({job.tenant, {}, dir, false});
            next.back().dirs.reserve(kBatch);
          }
          next.back().dirs.push_back(path + "/" + e.name);
        }
      };
      for (const auto& path : job.dirs) visit(path);
      job.parent.reset();

      lock.lock();
      for (auto& j : next) queue.push_back(std::move(j));
      --busy;
      cv.notify_all();
    }
    // Still under the lock.
    found.insert(found.end(), std::make_move_iterator(mine.begin()),
                 std::make_move_iterator(mine.end()));
  };
  {
    std::vector<std::jthread> pool;
    for (int i = 1; i < 8; ++i) pool.emplace_back(work);
    work();
  }

  std::vector<Found*> order;
  order.reserve(found.size());
  for (auto& f : found) order.push_back(&f);
  std::sort(order.begin(), order.end(), [](const Found* a, const Found* b) {
    return std::tie(a->tenant, a->dir) < std::tie(b->tenant, b->dir);
  });
  std::unordered_map<std::string, Heads> loaded;
  loaded[""].reserve(found.size());
  for (Found* f : order) {
    const api::Bundle& b = f->head.bundle;
    loaded[f->tenant].insert_or_assign(BundleKey{b.Scope, b.Agent, b.Project, b.Name},
                                       std::move(f->head));
  }
  std::unique_lock g(mu_);
  heads_ = std::move(loaded);
  return {};
}

}  // namespace kavel::server
