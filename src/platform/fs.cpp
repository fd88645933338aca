/*
 * Wraps POSIX calls for listing, walking, reading, writing and removing files. Listings read raw
 * getdents64 records into a stack buffer and sort them by name, and both the recursive walker and
 * recursive removal build on them. Removal works relative to open directory descriptors with
 * unlinkat and O_NOFOLLOW, so it never crosses a symbolic link. Atomic writes create a hidden
 * temporary file beside the target, flush it, rename it over the target and then flush the
 * directory. Errors are reported through sysError with the operation and path.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace kavel::fs {

namespace {

FileType typeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = typeOfMode(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds from st_mtim are added so modification times keep sub-second precision.
  fi.modTime =
      Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  fi.mode = st.st_mode & 07777;
  return fi;
}

// The type of a directory entry as getdents reports it; DT_UNKNOWN (some file systems do not
// fill it in) is asked of lstat. False when the entry went away meanwhile.
bool entryType(int dirFd, const char* name, unsigned char dtype, FileType& type) {
  switch (dtype) {
    case DT_REG:
      type = FileType::Regular;
      return true;
    case DT_DIR:
      type = FileType::Directory;
      return true;
    case DT_LNK:
      type = FileType::Symlink;
      return true;
    case DT_UNKNOWN: {
      struct stat st;
      if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      type = typeOfMode(st.st_mode);
      return true;
    }
    default:
      type = FileType::Other;
      return true;
  }
}

// Entries of an open directory (the descriptor is consumed), sorted by name.
Result<std::vector<DirEntry>> readDirFd(int fd, const std::string& path) {
  // dir is handed the descriptor so that it is held for the whole listing; listDirFd itself leaves
  // ownership with its caller.
  File dir(fd);
  return listDirFd(fd, path);
}

}  // namespace

Result<std::vector<DirEntry>> listDirFd(int fd, const std::string& path) {
  // getdents64 straight into a buffer on the stack: readdir would first stat the descriptor,
  // set its flags and allocate a buffer of its own, which costs as much again as the listing
  // itself when a start-up lists ten thousand small directories.
  alignas(8) char buf[16 * 1024];
  std::vector<DirEntry> entries;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("readdirent", path, errno));
    }
    if (n == 0) break;
    // Records are of variable length; d_reclen gives the offset of the next one within the n bytes
    // returned.
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      FileType type;
      // An entry whose type cannot be found because it was removed after the read is left out
      // rather than failing the listing.
      if (!entryType(fd, e->d_name, e->d_type, type)) continue;
      entries.push_back(DirEntry{std::string(name), type});
    }
  }
  // std::string compares characters as unsigned bytes, which gives the byte order the listings
  // promise.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirId&) const = default;
};

class Walker {
 public:
  Walker(const WalkVisitor& visit, bool followLinks) : visit_(visit), follow_(followLinks) {}

  // Visits path and, for a directory, its contents. False when the walk must stop.
  bool visitEntry(const std::string& path, const std::string& rel, FileType type,
                  WalkAction* action) {
    *action = visit_(path, rel, type);
    if (*action == WalkAction::Stop) return false;
    // SkipDir for a directory stops descent into it; the caller decides what it means for other
    // types.
    if (*action == WalkAction::SkipDir) return true;
    bool descend = type == FileType::Directory;
    // isDir follows the link, so a link is descended only when its target is a directory.
    if (type == FileType::Symlink && follow_) descend = isDir(path);
    if (!descend) return true;
    return walkDir(path, rel);
  }

 private:
  bool walkDir(const std::string& path, const std::string& rel) {
    File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened is skipped and the walk goes on with its siblings.
    if (!dir.isOpen()) return true;  // unreadable: skipped
    struct stat st;
    if (::fstat(dir.fd(), &st) == 0) {
      // Only a walk that follows links can come back to a directory it is inside.
      if (follow_ && !visited_.insert(DirId{st.st_dev, st.st_ino}).second) return true;
    }
    // release hands the descriptor to readDirFd, which then holds it for the listing.
    auto entries = readDirFd(dir.release(), path);
    if (!entries) return true;
    for (const auto& e : *entries) {
      // Avoids a double slash when the root ends in one, e.g. root "/" and entry "etc" give
      // "/etc".
      std::string childPath = path.ends_with('/') ? path + e.name : path + "/" + e.name;
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      WalkAction action;
      if (!visitEntry(childPath, childRel, e.type, &action)) return false;
      // SkipDir returned for a file skips the rest of the directory that holds it.
      if (action == WalkAction::SkipDir && e.type != FileType::Directory &&
          !(e.type == FileType::Symlink && follow_ && isDir(childPath))) {
        break;
      }
    }
    return true;
  }

  const WalkVisitor& visit_;
  bool follow_;
  std::set<DirId> visited_;
};

// Removes what lies in the open directory fd, never following a link.
Status removeContents(int dirFd, const std::string& path) {
  // readDirFd takes ownership of its descriptor, so a duplicate is listed while dirFd stays open
  // for the unlinkat calls below.
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(sysError("open", path, errno));
  auto entries = readDirFd(dup, path);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    std::string child = path + "/" + e.name;
    // Everything is first tried as a non-directory; ENOENT means it is already gone, which counts
    // as success.
    if (::unlinkat(dirFd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a directory fails with EISDIR on Linux and EPERM under POSIX; any other error ends
    // the removal.
    if (errno != EISDIR && errno != EPERM) return fail(sysError("unlinkat", child, errno));
    // O_NOFOLLOW makes the open fail if the entry has been replaced by a symbolic link, so removal
    // never goes outside the tree.
    int sub = ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return fail(sysError("open", child, errno));
    File subFd(sub);
    // Recursion depth equals the depth of the tree below path.
    if (auto st = removeContents(sub, child); !st) return st;
    if (::unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(sysError("unlinkat", child, errno));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  return readDirFd(fd, path);
}

Result<FileInfo> stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
  return infoOf(st);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void walk(const std::string& root, const WalkVisitor& visit, bool followLinks) {
  struct stat st;
  // A missing root means the visitor is never called.
  if (::lstat(root.c_str(), &st) != 0) return;
  Walker w(visit, followLinks);
  WalkAction action;
  // The root's type comes from lstat, so a root that is a link is descended only when followLinks
  // is set.
  w.visitEntry(root, "", typeOfMode(st.st_mode), &action);
}

Result<std::string> readFileLimited(const std::string& path, uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  File guard(fd);
  struct stat st;
  // A directory can be opened for reading but not read, so it is reported as EISDIR up front.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail(sysError("read", path, EISDIR));
  }
  std::string data;
  if (st.st_size > 0)
    data.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxBytes) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The check runs after each append, so a file of exactly maxBytes succeeds and one more byte
    // fails.
    if (data.size() > maxBytes) {
      return fail(ErrorKind::TooLarge, "read {}: file is larger than {} bytes", path, maxBytes);
    }
  }
  return data;
}

Result<std::string> readFile(const std::string& path) {
  // The limit is UINT64_MAX - 1 rather than UINT64_MAX so that the st_size + 1 reservation above
  // cannot wrap.
  return readFileLimited(path, UINT64_MAX - 1);
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // mode applies only when the file is created; an existing file keeps its permissions and is
  // truncated.
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode), path);
  if (!file.isOpen()) return fail(sysError("open", path, errno));
  if (auto st = file.writeAll(data.data(), data.size()); !st) return st;
  return file.close();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string d = paths::dir(path);
  // The temporary name ends in ".tmp" so that a leftover from a crash is recognisable.
  std::string tmpl = paths::join(d, "." + paths::base(path) + ".XXXXXX.tmp");
  File file(::mkostemps(tmpl.data(), 4, O_CLOEXEC), tmpl);
  if (!file.isOpen()) return fail(sysError("create temporary file in", d, errno));
  auto cleanup = [&](Error e) {
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // mkostemps creates the file with mode 0600, so the requested mode is set explicitly.
  if (::fchmod(file.fd(), mode) != 0) return cleanup(sysError("chmod", tmpl, errno));
  if (auto st = file.writeAll(data.data(), data.size()); !st) return cleanup(st.error());
  // Flushing before the rename means the target name never points at data that is not yet on disk.
  if (auto st = file.sync(); !st) return cleanup(st.error());
  if (auto st = file.close(); !st) return cleanup(st.error());
  // On failure cleanup removes the temporary file, so the target keeps its old contents.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    return cleanup(sysError("rename", tmpl + " " + path, errno));
  }
  // Flushing the directory makes the rename itself survive a crash.
  return fsyncDir(d);
}

Status makeDirs(const std::string& path, mode_t mode, DirSync sync) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing directory returns at once without any flush.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string parent = paths::dir(path);
  // Recursion stops at "." and "/" and when paths::dir returns its input, so e.g. "a/b/c" creates
  // "a", then "a/b", then "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode, sync); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile. Its parent is flushed here as well when
    // asked: this caller may acknowledge a file inside it before the other one's flush is
    // done.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(sysError("mkdir", path, err));
    }
  }
  // The parent is flushed whether this call or a concurrent one created the directory.
  if (sync == DirSync::Parents) return fsyncDir(parent);
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    // ENOTDIR from rmdir means the path was not a directory, so the original unlink error is the
    // one reported.
    if (errno != ENOTDIR) err = errno;
  }
  return fail(sysError("remove", path, err));
}

Status removeAll(const std::string& path) {
  // An empty path is treated as nothing to remove.
  if (path.empty()) return {};
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(sysError("unlink", path, errno));
  // O_NOFOLLOW makes the open fail on a link, so a link to a directory is never emptied.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("open", path, errno));
  }
  {
    // The descriptor is held only while the contents are removed; the directory itself goes with
    // rmdir afterwards.
    File guard(fd);
    if (auto st = removeContents(fd, path); !st) return st;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

Status fsyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  File guard(fd);
  // Some file systems reject fsync on a directory with EINVAL, which is not treated as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(sysError("sync", path, errno));
  return {};
}

Result<uint64_t> freeSpace(const std::string& path) {
  std::string at = path;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) {
      // f_bavail counts the blocks left to unprivileged users, and f_frsize is their size in
      // bytes.
      return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    }
    int err = errno;
    std::string parent = paths::dir(at);
    // Only a missing path climbs to its parent, e.g. "/data/new/x" tries "/data/new" then "/data";
    // other errors, or reaching a path that is its own parent, fail.
    if ((err != ENOENT && err != ENOTDIR) || parent == at) return fail(sysError("statfs", at, err));
    at = std::move(parent);
  }
}

TempDir::TempDir() {
  std::string tmpl = paths::join(tempDir(), "kavel-XXXXXX");
  // mkdtemp creates the directory with mode 0700 and replaces the X's in tmpl in place.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();  // a test cannot go on without it
  path_ = tmpl;
}

// A destructor has no one to tell; a directory left behind lies in the system's temporary
// directory.
TempDir::~TempDir() { (void)removeAll(path_); }

}  // namespace kavel::fs
