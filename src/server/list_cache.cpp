/*
 * Hands out whole list bodies as file pieces, keyed by tenant and change-feed position, and keeps
 * them in files shared by every caller. body looks up the kept entry under mu_; on a miss it
 * either writes the body itself outside the lock (Inline) or records the request for the single
 * writer thread (Background), which runs writeWanted. Both paths end in keep, which replaces a
 * tenant's body only with one at the same or a later position, then evicts by least recent use
 * until the total fits the budget.
 */
#include "server/list_cache.h"

#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace kavel::server {

namespace {

// The body of listReply: "[", the records joined by ",", "]\n".
constexpr std::string_view kOpen = "[";
constexpr std::string_view kSeparator = ",";
constexpr std::string_view kClose = "]\n";

// Example: three records of 30 bytes in all give 1 + 30 + 2 + 2 × 1 = 35 bytes; an empty list
// gives "[]\n", 3 bytes.
uint64_t bodySize(const SharedTextList& texts) {
  uint64_t n = kOpen.size() + texts.bytes() + kClose.size();
  if (!texts.empty()) n += (texts.size() - 1) * kSeparator.size();
  return n;
}

BodyPiece filePiece(std::shared_ptr<const fs::File> file, uint64_t size) {
  BodyPiece p;
  p.file = std::move(file);
  p.offset = 0;
  p.length = size;
  return p;
}

}  // namespace

ListCache::ListCache(std::string dir, uint64_t minBytes, uint64_t budget, Writes writes,
                     uint64_t keepFree)
    : dir_(std::move(dir)),
      minBytes_(minBytes),
      budget_(budget),
      writes_(writes),
      keepFree_(keepFree) {}

ListCache::~ListCache() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::optional<BodyPiece> ListCache::body(const std::string& tenant, uint64_t position,
                                         const EncodedSessions& sessions) {
  const uint64_t size = bodySize(*sessions);
  // A body over the budget is never written, so a single kept body can always fit within budget_.
  if (size < minBytes_ || size > budget_) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    auto it = kept_.find(tenant);
    // A body at another position is stale and is not served; it stays until keep replaces it or
    // dropOldest evicts it.
    if (it != kept_.end() && it->second.position == position) {
      // uses_ only grows, so the smallest used value marks the least recently handed-out body.
      it->second.used = ++uses_;
      return filePiece(it->second.file, it->second.size);
    }
    if (writes_ == Writes::Background) {
      want(tenant, position, sessions);
      return std::nullopt;
    }
  }

  // Callers that miss at once each write their own copy; the last one kept wins unless an
  // earlier write of a later position is already there.
  auto file = write(sessions);
  if (!file) return std::nullopt;
  std::lock_guard lock(mu_);
  keep(tenant, position, *file, size);
  return filePiece(std::move(*file), size);
}

void ListCache::want(const std::string& tenant, uint64_t position,
                     const EncodedSessions& sessions) {
  // writing_ covers the span after writeWanted has taken the job from wanted_ and before keep
  // runs.
  if (auto w = writing_.find(tenant); w != writing_.end() && w->second >= position) return;
  auto [it, fresh] = wanted_.try_emplace(tenant);
  // An older or equal request already queued is not queued again; a later position only overwrites
  // it.
  if (!fresh && it->second.position >= position) return;
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { writeWanted(); });
    } catch (const std::system_error&) {
      // No thread to spare: the list goes on being written from the records.
      if (fresh) wanted_.erase(it);
      return;
    }
  }
  it->second = Wanted{position, sessions};
  // Each tenant is queued once however many times it is asked for; the job carries the latest
  // position asked for.
  if (fresh) queue_.push_back(tenant);
  wake_.notify_one();
}

void ListCache::writeWanted() {
  std::unique_lock lock(mu_);
  for (;;) {
    // On stopping, jobs still queued are dropped without being written.
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const std::string tenant = std::move(queue_.front());
    queue_.pop_front();
    auto node = wanted_.extract(tenant);
    const Wanted job = std::move(node.mapped());
    if (auto k = kept_.find(tenant); k != kept_.end() && k->second.position >= job.position) {
      continue;  // a later list was kept meanwhile
    }
    // Marked before the lock is released, so want does not queue the same or an older position
    // meanwhile.
    writing_[tenant] = job.position;
    lock.unlock();
    auto file = write(job.sessions);
    lock.lock();
    writing_.erase(tenant);
    if (file) keep(tenant, job.position, std::move(*file), bodySize(*job.sessions));
  }
}

void ListCache::keep(const std::string& tenant, uint64_t position,
                     std::shared_ptr<const fs::File> file, uint64_t size) {
  auto [it, fresh] = kept_.try_emplace(tenant);
  if (!fresh && it->second.position > position) return;
  // For a fresh entry the size is 0, so bytes_ is unchanged.
  bytes_ -= it->second.size;
  it->second = Kept{position, std::move(file), size, ++uses_};
  bytes_ += size;
  // The tenant just kept is never evicted here.
  dropOldest(tenant);
}

uint64_t ListCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

Result<std::shared_ptr<const fs::File>> ListCache::write(const EncodedSessions& sessions) const {
  // A kept body must never take the room that pushes need: on a file system with little
  // left it is not written, and the list is written from the records.
  if (!dir_.empty()) {
    auto room = fs::freeSpace(dir_);
    if (!room) return fail(room.error());
    // Example: a 40 MB body with the default keepFree needs at least 1 GiB plus 40 MB free.
    if (*room < bodySize(*sessions) + keepFree_) {
      return fail(ErrorKind::IO, "too little free space in {} to keep a list body", dir_);
    }
  }
  auto file = dir_.empty() ? fs::File::inMemory("kavel-session-list") : fs::File::anonymous(dir_);
  if (!file) return fail(file.error());
  const auto& views = sessions->views();
  std::vector<std::string_view> pieces;
  // n records need n − 1 separators plus the opening and closing pieces, 2n + 1 in all.
  pieces.reserve(views.size() * 2 + 1);
  pieces.push_back(kOpen);
  for (size_t i = 0; i < views.size(); ++i) {
    if (i > 0) pieces.push_back(kSeparator);
    pieces.push_back(views[i]);
  }
  pieces.push_back(kClose);
  if (auto st = file->writeAll(pieces); !st) return fail(st.error());
  return std::make_shared<const fs::File>(std::move(*file));
}

void ListCache::dropOldest(const std::string& keep) {
  while (bytes_ > budget_) {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == kept_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    // Only the protected tenant is left, so eviction stops.
    if (oldest == kept_.end()) return;
    bytes_ -= oldest->second.size;
    kept_.erase(oldest);
  }
}

}  // namespace kavel::server
