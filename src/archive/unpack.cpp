// UnpackRemap: restores a session archive under a destination directory. The archive comes
// from the server, that is from any token holder, so every entry is treated as hostile: its
// name must be a safe relative path (and, when the caller asks, inside one agent's storage),
// and no write ever follows a symbolic link. Directories below the destination are opened
// one component at a time with O_NOFOLLOW, so a link planted anywhere on the way is refused
// instead of being followed out of the destination. Each file is written to a fresh
// temporary name in its directory and renamed over the target only when it is complete.
//
// With a budget the archive is spooled to an unnamed temporary file and read twice: once
// to plan every entry (names checked, sizes added up, nothing written) and once to write,
// with a meter that stops an entry whose content runs past what its header promised.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>

#include "archive/archive.h"
#include "archive/budget.h"
#include "archive/reader.h"
#include "platform/digest.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::archive {
namespace {

bool confinedTo(const Confinement& c, const std::string& cleaned) {
  for (const std::string& prefix : c.prefixes) {
    std::string p = paths::clean(prefix);
    if (p == "." || p.empty()) continue;
    if (paths::withinPattern(p, cleaned)) return true;
  }
  return false;
}

Error linkRefused(const std::string& name, const std::string& path) {
  return Error(ErrorKind::Invalid,
               fmt::format("archive entry {} would be written through the symbolic link {}",
                           quote(name), path));
}

// One restore's view of the destination directory and the directories below it.
class Destination {
 public:
  explicit Destination(std::string root) : root_(std::move(root)) {}

  // The directory that holds `components.back()`, opened without following a link at any
  // component below the root. With create, missing directories are made (mode 0755);
  // without it, a missing one yields an empty descriptor: then nothing exists at the target.
  Result<fs::File> parentOf(const std::vector<std::string>& components, const std::string& name,
                            bool create) {
    auto root = openRoot(create);
    if (!root) return fail(root.error());
    if (root->fd() < 0) return fs::File();
    fs::File dir = std::move(*root);
    std::string path = root_;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      const std::string& comp = components[i];
      path = paths::join(path, comp);
      int fd = ::openat(dir.fd(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (!create) return fs::File();
        if (::mkdirat(dir.fd(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
          return fail(sysError("mkdir", path, errno));
        }
        // Opened again with O_NOFOLLOW: a link put there since the mkdir is refused too.
        fd = ::openat(dir.fd(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        int err = errno;
        struct stat st;
        if (::fstatat(dir.fd(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return fail(linkRefused(name, path));
        }
        return fail(sysError(err == ENOTDIR ? "mkdir" : "open", path, err));
      }
      dir = fs::File(fd);
    }
    return dir;
  }

  const std::string& root() const { return root_; }

 private:
  Result<fs::File> openRoot(bool create) {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (!create) return fs::File();
      if (auto st = fs::makeDirs(root_, 0755); !st) return fail(st.error());
      fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return fail(sysError("open", root_, errno));
    return fs::File(fd);
  }

  std::string root_;
};

Status writeAll(int fd, std::string_view data, int64_t offset, const std::string& target) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", target, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Copies the current entry's content into fd, sparse holes included, as far as the meter
// allows; a hole counts as much as the bytes it stands for.
Status copyContent(TarReader& reader, struct archive_entry* e, int fd, const std::string& name,
                   const std::string& target, Meter& meter) {
  int64_t end = 0;
  for (;;) {
    auto block = reader.readBlock();
    if (!block) return fail(block.error());
    if (block->data.empty()) break;
    int64_t blockEnd = block->offset + static_cast<int64_t>(block->data.size());
    if (auto st = meter.allow(name, static_cast<uint64_t>(blockEnd)); !st) return st;
    if (auto st = writeAll(fd, block->data, block->offset, target); !st) return st;
    end = std::max(end, blockEnd);
  }
  int64_t size = archive_entry_size(e);
  if (size > end) {
    if (auto st = meter.allow(name, static_cast<uint64_t>(size)); !st) return st;
    if (::ftruncate(fd, size) != 0) return fail(sysError("write", target, errno));
    end = size;
  }
  meter.add(static_cast<uint64_t>(end));
  return {};
}

// Files being written are named with this prefix and their writer's process id (see
// ownedTempName); the target's own name may be as long as the system allows, so it is not
// part of it.
constexpr std::string_view kTempPrefix = ".kavel-restore-";

enum class Placed { Written, Existed };

// Writes the entry to a temporary file in `dir` and renames it to `leaf`. Without force the
// rename never replaces anything (something that appeared since the check counts as
// existing); with force it replaces whatever is there, a symbolic link included, without
// following it.
Result<Placed> placeFile(TarReader& reader, struct archive_entry* e, int dir,
                         const std::string& name, const std::string& leaf,
                         const std::string& target, bool force, Meter& meter) {
  mode_t perm = archive_entry_perm(e) & 0777;
  if (perm == 0) perm = 0644;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto name = ownedTempName(kTempPrefix);
    if (!name) return fail(name.error());
    tmp = *name;
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return fail(sysError("open", target, errno));
  }
  fs::File file(fd, target);
  auto discard = [&](Error err) -> std::unexpected<Error> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(std::move(err));
  };

  if (auto st = copyContent(reader, e, file.fd(), name, target, meter); !st) {
    return discard(st.error());
  }
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = archive_entry_mtime(e);
  times[0].tv_nsec = times[1].tv_nsec = archive_entry_mtime_nsec(e);
  (void)::futimens(file.fd(), times);  // a restored file with the wrong time is still fine
  if (auto st = file.close(); !st) return discard(st.error());

  if (force) {
    if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
      return discard(sysError("rename", target, errno));
    }
    return Placed::Written;
  }
  if (::renameat2(dir, tmp.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::Written;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::linkat(dir, tmp.c_str(), dir, leaf.c_str(), 0) == 0) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return Placed::Written;
    }
    err = errno;
  }
  ::unlinkat(dir, tmp.c_str(), 0);
  if (err == EEXIST) return Placed::Existed;
  return fail(sysError("rename", target, err));
}

bool isRegularEntry(struct archive_entry* e) {
  // A hard link entry reports the type of the file it links to; it is not a file of its own.
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         archive_entry_symlink(e) == nullptr;
}

// Hands the current entry's content, in order, to the handler, as far as the meter allows;
// the meter's refusal is the one the unpack reports, whatever the handler made of it. An
// entry with holes is not something Pack writes and is refused rather than read with its
// holes left out.
Result<bool> takeEntry(TarReader& reader, const std::string& name, const EntryHandler& handler,
                       Meter& meter) {
  std::string_view pending;
  int64_t offset = 0;
  bool ended = false;
  std::optional<Error> overLimit;
  auto source = Source::callback([&](char* buf, size_t cap) -> Result<size_t> {
    while (pending.empty() && !ended) {
      auto block = reader.readBlock();
      if (!block) return fail(block.error());
      if (block->data.empty()) {
        ended = true;
        break;
      }
      if (block->offset != offset) {
        return fail(ErrorKind::Invalid, "archive entry {} is not a plain file", quote(name));
      }
      offset += static_cast<int64_t>(block->data.size());
      if (auto st = meter.allow(name, static_cast<uint64_t>(offset)); !st) {
        overLimit = st.error();
        return fail(st.error());
      }
      pending = block->data;
    }
    size_t n = std::min(cap, pending.size());
    std::copy_n(pending.data(), n, buf);
    pending.remove_prefix(n);
    return n;
  });
  auto took = handler.take(name, source);
  if (overLimit) return fail(*overLimit);
  meter.add(static_cast<uint64_t>(offset));
  return took;
}

// What an unpack does with one entry, decided from its header and the destination alone.
enum class Action {
  Ignore,  // not a regular file, or renamed to nothing
  Take,    // goes to the entry handler
  Skip,    // something is there already and force is not given
  Write,   // becomes a file
};

struct Step {
  Action action = Action::Ignore;
  std::string name;                     // after renaming
  Destination* dest = nullptr;          // for Write: the destination or the mount it goes to
  std::string target;                   // for Write: that directory joined with the name
  std::vector<std::string> components;  // for Write: of the cleaned name below that directory
  fs::File parent;  // for Write: the directory that holds it, when that exists already
};

// The destination and one Destination per mount, in the order of the options' mounts.
class Destinations {
 public:
  Destinations(const std::string& destination, const std::vector<Mount>& mounts) : mounts_(mounts) {
    dirs_.emplace_back(destination);
    for (const auto& m : mounts) dirs_.emplace_back(m.dir);
  }

  // Where the cleaned name goes and its name there.
  std::pair<Destination*, std::string> of(const std::string& cleaned) {
    for (size_t i = 0; i < mounts_.size(); ++i) {
      const std::string prefix = paths::clean(mounts_[i].prefix);
      if (cleaned == prefix) return {&dirs_[i + 1], "."};
      if (cleaned.starts_with(prefix + "/")) {
        return {&dirs_[i + 1], cleaned.substr(prefix.size() + 1)};
      }
    }
    return {&dirs_[0], cleaned};
  }

 private:
  const std::vector<Mount>& mounts_;
  std::deque<Destination> dirs_;  // a deque: steps keep pointers into it
};

Result<Step> planEntry(struct archive_entry* e, Destinations& dests, const UnpackOptions& options) {
  Step step;
  if (!isRegularEntry(e)) return step;
  step.name = entryName(e);
  if (options.rename) {
    step.name = options.rename(step.name);
    if (step.name.empty()) return step;
  }
  const std::string& name = step.name;
  if (!isLocalName(name)) {
    return fail(ErrorKind::Invalid, "archive entry {} has unsafe path", quote(name));
  }
  std::string cleaned = paths::clean(name);
  if (options.confinement && !confinedTo(*options.confinement, cleaned)) {
    return fail(ErrorKind::Invalid, "archive entry {} is outside the {} session storage",
                quote(name), options.confinement->agent);
  }
  if (options.handler &&
      (cleaned == options.handler->prefix || cleaned.starts_with(options.handler->prefix + "/"))) {
    step.action = Action::Take;
    return step;
  }
  auto [dest, rel] = dests.of(cleaned);
  step.dest = dest;
  step.target = paths::join(dest->root(), rel);
  if (rel == ".") {
    // The name is the destination directory itself: it exists, and no file replaces it.
    if (!options.force) {
      step.action = Action::Skip;
      return step;
    }
    return fail(sysError("open", step.target, EISDIR));
  }
  step.components = split(rel, '/');
  auto parent = dest->parentOf(step.components, name, /*create=*/false);
  if (!parent) return fail(parent.error());
  if (parent->fd() >= 0 && !options.force) {
    struct stat st;
    if (::fstatat(parent->fd(), step.components.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      step.action = Action::Skip;
      return step;
    }
  }
  step.parent = std::move(*parent);
  step.action = Action::Write;
  return step;
}

// Reads every header of the archive and refuses it, before anything is written, when an
// entry breaks a rule or the entries that would be written pass the budget's limit. It stops
// at the first entry that passes it, so a bomb is never inflated just to be measured.
Status checkBudget(const Source& source, const std::string& destination,
                   const UnpackOptions& options, const Limit& limit, const std::string& fullest) {
  TarReader reader(source);
  if (auto st = reader.open(); !st) return wrapErr(st.error(), "invalid gzip stream");
  Destinations dests(destination, options.mounts);
  uint64_t total = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error());
    if (*next == nullptr) return {};
    auto step = planEntry(*next, dests, options);
    if (!step) return fail(step.error());
    if (step->action != Action::Take && step->action != Action::Write) continue;
    total += static_cast<uint64_t>(std::max<int64_t>(0, archive_entry_size(*next)));
    if (total > limit.bytes()) return fail(overBudget(*options.budget, limit, total, fullest));
  }
}

// Copies the source into an unnamed temporary file and returns it with its size, positioned
// at its start.
Result<std::pair<fs::File, uint64_t>> spool(const Source& source) {
  auto file = fs::File::anonymous(tempDir());
  if (!file) return fail(file.error());
  std::vector<char> buf(128 * 1024);
  uint64_t size = 0;
  for (;;) {
    auto n = source.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = file->writeAll(buf.data(), *n); !st) return fail(st.error());
    size += *n;
  }
  if (auto st = file->seek(0); !st) return fail(st.error());
  return std::pair{std::move(*file), size};
}

// Removes the files an unpack wrote, each through the same link-safe walk that wrote it.
void removeWritten(const std::vector<Step>& written) {
  for (const Step& step : written) {
    auto parent = step.dest->parentOf(step.components, step.name, /*create=*/false);
    if (parent && parent->fd() >= 0) {
      ::unlinkat(parent->fd(), step.components.back().c_str(), 0);
    }
  }
}

// Unpacks in one reading, every write held to the meter.
Result<Unpacked> unpackEntries(const Source& source, const std::string& destination,
                               const UnpackOptions& options, Meter& meter) {
  TarReader reader(source);
  if (auto st = reader.open(); !st) return wrapErr(st.error(), "invalid gzip stream");

  Destinations dests(destination, options.mounts);
  Unpacked out;
  std::vector<Step> written;  // kept to take them back should the meter stop the restore
  // Directories already cleared of what killed restores left behind.
  std::set<std::string> swept;
  auto stopped = [&](Error err) -> std::unexpected<Error> {
    if (err.is(ErrorKind::TooLarge)) removeWritten(written);
    return std::unexpected(std::move(err));
  };
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error());
    struct archive_entry* e = *next;
    if (e == nullptr) break;
    auto step = planEntry(e, dests, options);
    if (!step) return fail(step.error());
    switch (step->action) {
      case Action::Ignore:
        continue;
      case Action::Skip:
        out.skipped.push_back(step->name);
        continue;
      case Action::Take: {
        auto took = takeEntry(reader, step->name, *options.handler, meter);
        if (!took) return stopped(took.error());
        ++out.handled;
        if (*took) {
          ++out.written;
        } else {
          out.skipped.push_back(step->name);
        }
        continue;
      }
      case Action::Write:
        break;
    }
    if (step->parent.fd() < 0) {
      auto parent = step->dest->parentOf(step->components, step->name, /*create=*/true);
      if (!parent) return fail(parent.error());
      step->parent = std::move(*parent);
    }
    if (swept.insert(paths::dir(step->target)).second) {
      removeOrphanedTemps(step->parent.fd(), kTempPrefix);
    }
    auto placed = placeFile(reader, e, step->parent.fd(), step->name, step->components.back(),
                            step->target, options.force, meter);
    if (!placed) return stopped(placed.error());
    if (*placed == Placed::Existed) {
      out.skipped.push_back(step->name);
    } else {
      ++out.written;
      step->parent = fs::File();
      written.push_back(std::move(*step));
    }
  }
  return out;
}

}  // namespace

Result<Unpacked> UnpackRemap(const Source& source, const std::string& destination,
                             const UnpackOptions& options) {
  if (!options.budget) {
    Meter unlimited;
    return unpackEntries(source, destination, options, unlimited);
  }
  auto spooled = spool(source);
  if (!spooled) return fail(spooled.error());
  auto& [file, compressed] = *spooled;
  auto limit = limitFor(*options.budget, compressed, destination);
  if (!limit) return fail(limit.error());
  // The restore may write to the destination and to every mount, which may lie on other file
  // systems: all it writes is held to the least free space among them.
  std::string fullest = destination;
  for (const Mount& m : options.mounts) {
    auto free = options.budget->freeSpace ? options.budget->freeSpace(m.dir) : fs::freeSpace(m.dir);
    if (!free) return fail(free.error());
    if (*free < limit->free) {
      limit->free = *free;
      fullest = m.dir;
    }
  }
  const Source archive = Source::fd(file.fd());
  if (auto st = checkBudget(archive, destination, options, *limit, fullest); !st) {
    return fail(st.error());
  }
  if (auto st = file.seek(0); !st) return fail(st.error());
  Meter meter(limit->bytes());
  return unpackEntries(archive, destination, options, meter);
}

}  // namespace kavel::archive
