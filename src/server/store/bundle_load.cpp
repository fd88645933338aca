// Start-up of the bundle store: reading the head of every unit of every tenant, and settling
// what an interrupted server left behind in the unit directories.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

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

// Settles one directory of the bundle tree and reads the head of the unit it holds, if any.
// entries are the directory's entries.
std::optional<api::Bundle> settleUnit(const std::string& dir,
                                      const std::vector<fs::DirEntry>& entries) {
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
      settled |= ::unlink((dir + "/" + n).c_str()) == 0;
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
    if (auto h = readHead(dir); h && ValidKey({h->Scope, h->Agent, h->Project, h->Name})) {
      top = h->Version;
      head = std::move(h);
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
  return head;
}

}  // namespace

// Walks the bundle area of every tenant. Start-up time is many small directory listings and
// file reads; when those are not in the page cache each waits on the disk, so directories are
// handed out to several threads, each listing, settling and reading one and queueing its
// subdirectories. The heads found are entered in path order afterwards, so that of two
// records naming one unit the later path wins whatever the threads' timing.
Status BundleStore::loadBundles() {
  if (auto made = fs::makeDirs(root_, 0700); !made) return made;
  auto entries = fs::listDir(root_);
  if (!entries) return fail(entries.error());

  struct Job {
    std::string tenant;
    std::string dir;
    bool isArea;
  };
  struct Found {
    std::string tenant;
    std::string dir;
    Head head;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> queue;
  size_t busy = 0;
  std::vector<Found> found;
  queue.push_back({"", root_, true});
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Directory || !e.name.starts_with("t_")) continue;
    std::string tenant = e.name.substr(2);
    if (!validTenant(tenant)) continue;  // no request can name it
    queue.push_back({std::move(tenant), root_ + "/" + e.name, true});
  }

  auto work = [&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) return;  // and nobody busy: no more work can appear
      Job job = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();

      std::vector<Job> subdirs;
      std::optional<Found> unit;
      if (auto list = fs::listDir(job.dir)) {  // unreadable parts of the tree are skipped
        if (auto h = settleUnit(job.dir, *list)) {
          unit = Found{job.tenant, job.dir, makeHead(std::move(*h))};
        }
        for (const auto& e : *list) {
          if (e.type != fs::FileType::Directory) continue;
          if (job.isArea && e.name.starts_with("t_")) continue;  // another tenant's area
          subdirs.push_back({job.tenant, job.dir + "/" + e.name, false});
        }
      }

      lock.lock();
      for (auto& j : subdirs) queue.push_back(std::move(j));
      if (unit) found.push_back(std::move(*unit));
      --busy;
      cv.notify_all();
    }
  };
  {
    std::vector<std::jthread> pool;
    for (int i = 1; i < 8; ++i) pool.emplace_back(work);
    work();
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.tenant, a.dir) < std::tie(b.tenant, b.dir);
  });
  std::unordered_map<std::string, Heads> loaded;
  loaded[""];
  for (auto& f : found) {
    const api::Bundle& b = f.head.bundle;
    loaded[f.tenant][BundleKey{b.Scope, b.Agent, b.Project, b.Name}] = std::move(f.head);
  }
  std::unique_lock g(mu_);
  heads_ = std::move(loaded);
  return {};
}

}  // namespace kavel::server
