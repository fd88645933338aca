// Bundle apply. Every file operation below the trusted base goes through directory handles
// opened one component at a time with O_NOFOLLOW, so a symbolic link planted anywhere in the
// unit (by the user, another program or an earlier bundle) can never redirect a write or a
// delete outside it.

#include "bundle/apply.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/digest.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::bundle {
namespace {

// Where one bundle file lives: the trusted base, the directories from there down to the
// file's directory (opened without following links), and the file's own name.
struct Location {
  std::string base;
  std::vector<std::string> dirs;
  std::string name;
  std::string full;  // for messages

  std::string dirPath(size_t upTo) const {
    std::string p = base;
    for (size_t i = 0; i < upTo; ++i) p = paths::join(p, dirs[i]);
    return p;
  }
};

// Why a parent directory could not be opened: it is missing, or something that must not be
// passed through (a link, a file) stands in its place.
enum class ParentProblem { None, Missing, Blocked };

struct ParentDir {
  fs::File dir;
  ParentProblem problem = ParentProblem::None;
  Error blocked;  // what stands in the way, for ParentProblem::Blocked
};

Error blockedError(const std::string& path, int dirFd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error(ErrorKind::Invalid, fmt::format("{} is a symbolic link", path));
  }
  return Error(ErrorKind::Invalid, fmt::format("{} is not a directory", path));
}

// Opens the directory that holds loc's file. With create, missing directories are made
// (mode 0755). A component that is a link or not a directory is an error (kind Invalid) and,
// without create, reported as Blocked rather than failed.
Result<ParentDir> openParent(const Location& loc, bool create) {
  ParentDir out;
  int fd = ::open(loc.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (auto st = fs::makeDirs(loc.base, 0755); !st) return fail(st.error());
    fd = ::open(loc.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT && !create) {
      out.problem = ParentProblem::Missing;
      return out;
    }
    return fail(sysError("open", loc.base, errno));
  }
  out.dir = fs::File(fd, loc.base);
  for (size_t i = 0; i < loc.dirs.size(); ++i) {
    const std::string& comp = loc.dirs[i];
    int next =
        ::openat(out.dir.fd(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(out.dir.fd(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(sysError("mkdir", loc.dirPath(i + 1), errno));
      }
      next = ::openat(out.dir.fd(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      if (err == ENOENT && !create) {
        out.problem = ParentProblem::Missing;
        out.dir = fs::File();
        return out;
      }
      if (err == ELOOP || err == ENOTDIR) {
        Error e = blockedError(loc.dirPath(i + 1), out.dir.fd(), comp);
        if (create) return fail(e);
        out.problem = ParentProblem::Blocked;
        out.blocked = std::move(e);
        out.dir = fs::File();
        return out;
      }
      return fail(sysError("open", loc.dirPath(i + 1), err));
    }
    out.dir = fs::File(next, loc.dirPath(i + 1));
  }
  return out;
}

struct LocalFile {
  std::string sha;  // empty when nothing or no regular file is there
  bool exists = false;
};

// What is at the location now, looked at without following links. A link, a directory or
// anything else that is not a regular file (also behind a linked parent) exists with no
// digest.
Result<LocalFile> localSHA(const Location& loc) {
  auto parent = openParent(loc, false);
  if (!parent) return fail(parent.error());
  if (parent->problem == ParentProblem::Missing) return LocalFile{};
  if (parent->problem == ParentProblem::Blocked) return LocalFile{"", true};
  struct stat st;
  if (::fstatat(parent->dir.fd(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return LocalFile{};
    return fail(sysError("lstat", loc.full, errno));
  }
  if (!S_ISREG(st.st_mode)) return LocalFile{"", true};
  fs::File f(::openat(parent->dir.fd(), loc.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC),
             loc.full);
  if (!f.isOpen()) return fail(sysError("open", loc.full, errno));
  Sha256 h;
  char buf[1 << 16];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    h.update(buf, *n);
  }
  return LocalFile{h.hexDigest(), true};
}

// Temporary files are named with this prefix and their writer's process id (see
// ownedTempName).
constexpr std::string_view kTempPrefix = ".kavel-";

// Installs one file: fetched into a new temporary file beside the target, checked against
// its digest, given its mode and renamed over the target. The first write into a directory
// removes what killed runs left there; `swept` holds the directories done.
Status writeBlob(const Location& loc, const api::BundleFile& file, const Fetch& fetch,
                 std::set<std::string>& swept) {
  auto parent = openParent(loc, true);
  if (!parent) return fail(parent.error());
  const int dirFd = parent->dir.fd();
  if (swept.insert(paths::dir(loc.full)).second) removeOrphanedTemps(dirFd, kTempPrefix);

  auto reader = fetch(file.SHA256);
  if (!reader) return fail(reader.error());

  auto tmp = ownedTempName(kTempPrefix);
  if (!tmp) return fail(tmp.error());
  const std::string tmpName = std::move(*tmp);
  const std::string tmpPath = paths::join(paths::dir(loc.full), tmpName);
  fs::File out(
      ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
      tmpPath);
  if (!out.isOpen()) return fail(sysError("create", tmpPath, errno));

  auto cleanup = [&](Error e) {
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return fail(std::move(e));
  };

  Sha256 h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = (*reader)(buf.data(), buf.size());
    if (!n) return cleanup(n.error());
    if (*n == 0) break;
    h.update(buf.data(), *n);
    if (auto st = out.writeAll(buf.data(), *n); !st) return cleanup(st.error());
  }
  if (h.hexDigest() != file.SHA256) {
    return cleanup(Error(ErrorKind::Invalid, fmt::format("blob {}: content hash mismatch",
                                                         truncateRunes(file.SHA256, 12))));
  }
  if (::fchmod(out.fd(), fileMode(file.Mode)) != 0) {
    return cleanup(sysError("chmod", tmpPath, errno));
  }
  if (auto st = out.sync(); !st) return cleanup(st.error());
  if (auto st = out.close(); !st) return cleanup(st.error());
  struct stat st;
  if (::fstatat(dirFd, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return cleanup(Error(ErrorKind::Invalid, "is a directory"));
  }
  if (::renameat(dirFd, tmpName.c_str(), dirFd, loc.name.c_str()) != 0) {
    return cleanup(sysError("rename", tmpPath, errno));
  }
  return {};
}

// Corrects the execute bits of an installed regular file; other bits stay as they are.
void fixMode(const Location& loc, uint32_t mode) {
  auto parent = openParent(loc, false);
  if (!parent || parent->problem != ParentProblem::None) return;
  fs::File f(::openat(parent->dir.fd(), loc.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.isOpen()) return;
  struct stat st;
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  bool wantExec = (mode & 0111) != 0;
  bool isExec = (st.st_mode & 0111) != 0;
  if (wantExec != isExec) ::fchmod(f.fd(), wantExec ? kModeExec : kModePlain);
}

Status deleteFile(const Location& loc) {
  auto parent = openParent(loc, false);
  if (!parent) return fail(parent.error());
  if (parent->problem == ParentProblem::Missing) return {};
  if (parent->problem == ParentProblem::Blocked) return fail(parent->blocked);
  if (::unlinkat(parent->dir.fd(), loc.name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(sysError("remove", loc.full, errno));
  }
  return {};
}

// Removes the directories between the deleted file and the unit directory that the deletion
// left empty; the unit directory itself stays.
void removeEmptyParents(const std::string& file, const std::string& unitDir) {
  std::string d = paths::dir(file);
  while (d != unitDir && paths::within(unitDir, d)) {
    if (::rmdir(d.c_str()) != 0) return;
    d = paths::dir(d);
  }
}

}  // namespace

bool validPath(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos) {
    return false;
  }
  if (paths::clean(path) != path) return false;
  for (const auto& seg : split(path, '/')) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  if (path.size() >= 2 && path[1] == ':') return false;
  return paths::isLocal(path);
}

Result<ApplyResult> Apply(const Fetch& fetch, const std::string& rawDir, const Manifest& prior,
                          const api::Bundle& bundle, const ApplyOptions& opts) {
  const std::string dir = paths::clean(rawDir);
  std::string base = opts.trustedBase.empty() ? dir : paths::clean(opts.trustedBase);
  if (!paths::within(base, dir)) base = dir;
  std::vector<std::string> below;  // components from the base down to dir
  if (base != dir) {
    auto rel = paths::rel(base, dir);
    if (!rel) return fail(rel.error());
    below = split(*rel, '/');
  }

  // Every path is checked before the first file is touched, so a bundle with one hostile
  // path changes nothing at all.
  for (const auto& f : bundle.Files) {
    if (!validPath(f.Path)) {
      return fail(ErrorKind::Invalid, "refusing unsafe path {} in bundle", quote(f.Path));
    }
  }

  auto locate = [&](const std::string& bundlePath) {
    Location loc;
    loc.base = base;
    loc.dirs = below;
    auto segs = split(bundlePath, '/');
    loc.name = segs.back();
    segs.pop_back();
    loc.dirs.insert(loc.dirs.end(), segs.begin(), segs.end());
    loc.full = paths::join(dir, bundlePath);
    return loc;
  };
  auto priorSHA = [&](const std::string& p) {
    auto it = prior.find(p);
    return it == prior.end() ? std::string() : it->second;
  };

  ApplyResult res;
  std::set<std::string> inBundle, swept;
  for (const auto& f : bundle.Files) {
    inBundle.insert(f.Path);
    const Location loc = locate(f.Path);
    auto local = localSHA(loc);
    if (!local) return fail(local.error());
    if (local->exists && local->sha == f.SHA256) {
      ++res.Unchanged;
      if (!opts.dryRun) fixMode(loc, f.Mode);
      continue;
    }
    if (local->exists && !opts.force && local->sha != priorSHA(f.Path)) {
      res.Modified.push_back(f.Path);
      continue;
    }
    res.Written.push_back(f.Path);
    if (!opts.dryRun) {
      if (auto st = writeBlob(loc, f, fetch, swept); !st) {
        return wrapErr(st.error(), "{}", f.Path);
      }
    }
  }

  std::vector<std::string> stale;
  for (const auto& [p, sha] : prior) {
    if (!inBundle.contains(p)) stale.push_back(p);
  }
  for (const auto& p : stale) {
    if (!validPath(p)) continue;
    const Location loc = locate(p);
    auto local = localSHA(loc);
    if (!local || !local->exists) continue;
    if (!opts.force && local->sha != priorSHA(p)) {
      res.Modified.push_back(p);
      continue;
    }
    res.Deleted.push_back(p);
    if (!opts.dryRun) {
      if (auto st = deleteFile(loc); !st) return fail(st.error());
      removeEmptyParents(loc.full, dir);
    }
  }
  return res;
}

}  // namespace kavel::bundle
